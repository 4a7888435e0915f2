# The live channel's client speaks HTTP to paired machines through libcurl.
find_package(CURL REQUIRED)
target_link_libraries(corvane_features PRIVATE CURL::libcurl)
