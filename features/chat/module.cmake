# The chat client speaks HTTP (plain and server-sent events) through libcurl.
find_package(CURL REQUIRED)
target_link_libraries(corvane_features PRIVATE CURL::libcurl)
