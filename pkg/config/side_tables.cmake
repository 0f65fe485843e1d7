# The side tables (payloads, tenants, organizations): a library of their own beside the
# configuration, since their templates need the SDP model.
sip_library(pkg_config_sidetables
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/side_tables.cc
  DEPS pkg_common pkg_config pkg_flatsdp yaml-cpp fmt::fmt Boost::headers)

sip_test(pkg_config_sidetables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/side_tables_test.cc
  DEPS pkg_config_sidetables)
