# Code that needs no Windows. It is built into the module as usual and, in the native
# configuration, with the sanitizers and for the fuzzers. Paths are relative to the source root.
set(VEX_PORTABLE_SOURCES
  support/trace_streams.cpp
  support/system_seam.cpp
  intake/action_record.cpp
  engine/chain_json.cpp
  engine/chain_query.cpp
  engine/json_print.cpp
  engine/process_identity.cpp
  engine/process_tree.cpp
  engine/tree_upkeep.cpp
  digests/md5.cpp
  digests/pe_image.cpp
  digests/import_hash.cpp
  digests/import_scan.cpp
  probes/image_digest_cache.cpp
  host/arguments.cpp
  host/json_out.cpp
  host/numbers.cpp
  host/tree_view.cpp
  host/sibling_notes.cpp
  host/text_table.cpp
  host/time_arg.cpp
  host/version_info.cpp
)
# What the native build puts where the module reaches the system: the seam, the code page and
# the tree lock (*_posix.cpp, never part of the module).
set(VEX_NATIVE_STANDINS
  support/system_seam_posix.cpp
  support/codepage_posix.cpp
  engine/share_lock_posix.cpp
)
# Test files that run natively too (they must not include Windows headers).
set(VEX_PORTABLE_TESTS
  tests/support/trace_streams_test.cpp
  tests/intake/action_record_test.cpp
  tests/engine/json_print_test.cpp
  tests/engine/tree_test.cpp
  tests/engine/chain_test.cpp
  tests/engine/upkeep_test.cpp
  tests/engine/identity_test.cpp
  tests/engine/tree_model_test.cpp
  tests/digests/md5_test.cpp
  tests/digests/pe_image_test.cpp
  tests/digests/import_hash_test.cpp
  tests/digests/import_scan_test.cpp
  tests/probes/image_digest_cache_test.cpp
  tests/host/arguments_test.cpp
  tests/host/output_forms_test.cpp
  tests/host/tree_view_test.cpp
)
# The tree's tests that also run under the thread sanitizer, in a build of their own.
set(VEX_TREE_SOURCES
  support/trace_streams.cpp
  support/system_seam.cpp
  support/system_seam_posix.cpp
  engine/share_lock_posix.cpp
  engine/process_identity.cpp
  engine/process_tree.cpp
  engine/tree_upkeep.cpp
  engine/chain_query.cpp
)
set(VEX_TREE_TESTS
  tests/engine/tree_test.cpp
  tests/engine/chain_test.cpp
  tests/engine/upkeep_test.cpp
)
