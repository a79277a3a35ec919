# Byte-level code that needs no Windows. It is built into the module as usual and, in the
# native configuration, with the sanitizers and for the fuzzers. Paths are relative to the
# source root.
set(VEX_PORTABLE_SOURCES
  support/null_stream.cpp
  intake/action_record.cpp
  engine/json_print.cpp
  digests/md5.cpp
  digests/pe_image.cpp
  digests/import_hash.cpp
  host/arguments.cpp
  host/numbers.cpp
  host/tree_view.cpp
  host/sibling_notes.cpp
  host/text_table.cpp
  host/time_arg.cpp
)
# Test files that run natively too (they must not include Windows headers).
set(VEX_PORTABLE_TESTS
  tests/support/null_stream_test.cpp
  tests/intake/action_record_test.cpp
  tests/engine/json_print_test.cpp
  tests/digests/md5_test.cpp
  tests/digests/pe_image_test.cpp
  tests/digests/import_hash_test.cpp
  tests/host/arguments_test.cpp
  tests/host/tree_view_test.cpp
)
