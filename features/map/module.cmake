# The knowledge map keeps each workspace's map in SQLite (with its FTS5 full-text tables).
find_package(SQLite3 REQUIRED)
target_link_libraries(corvane_features PRIVATE SQLite::SQLite3)
