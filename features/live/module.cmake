# SHA-256 of files read and written by paired devices comes from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(corvane_features PRIVATE OpenSSL::Crypto)
