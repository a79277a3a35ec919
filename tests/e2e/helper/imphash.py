#!/usr/bin/env python3
# Writes the import hash of a PE image, as another implementation works it out, to a file the
# end-to-end tests compare the module's answer with.
import sys

import pefile

image, out = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    f.write(pefile.PE(image, fast_load=False).get_imphash() + "\n")
