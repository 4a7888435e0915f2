# Schedules run on the local wall clock; g++ 12 has no time-zone database in <chrono>, so the
# zone rules come from cctz over the system's tzdata.
find_library(CCTZ_LIBRARY cctz REQUIRED)
target_link_libraries(corvane_features PRIVATE ${CCTZ_LIBRARY})
