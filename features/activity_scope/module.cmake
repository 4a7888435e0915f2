# The activity scope's tests stand up a stand-in for logind with GDBus, so GIO's headers are
# offered to the features library's users too (the library itself links GIO already).
target_link_libraries(corvane_features INTERFACE PkgConfig::GIO)
