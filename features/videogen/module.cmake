# Kling's request tokens are HS256 JSON Web Tokens: HMAC-SHA256 from OpenSSL's libcrypto.
# The provider keys come from the Secret Service through platform/keystore (libsecret).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
target_link_libraries(corvane_features PRIVATE OpenSSL::Crypto)
