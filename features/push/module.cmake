# The service-account assertion is signed RS256 with OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(corvane_features PRIVATE OpenSSL::Crypto)
