# Update signatures are Ed25519 (and BLAKE2b-512 for prehashed ones) from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(corvane_features PRIVATE OpenSSL::Crypto)
