#include "qdlib/crypto/byte_groups.h"

#include "qdlib/crypto/block_cipher.h"
#include "qdlib/crypto/evp_util.h"
#include "qdlib/platform/trace.h"

#include <openssl/crypto.h>

#include <algorithm>

void ReverseByteGroups(uint8_t* buffer, uint8_t groupSize, uint16_t length) {
    if (buffer == nullptr || groupSize < 2) return;
    const uint32_t whole = length / groupSize * groupSize;
    for (uint32_t i = 0; i < whole; i += groupSize)
        std::reverse(buffer + i, buffer + i + groupSize);
}

void XorDescramble(uint8_t* out, const uint8_t* in, int length, const std::array<uint8_t, 16>& table) {
    if (out == nullptr || in == nullptr) return;
    for (int i = 0; i < length; ++i)
        out[i] = static_cast<uint8_t>(in[i] ^ table[i % 16]);
}

void VendorKeyFromIdentify(const uint8_t* identifyKey, uint8_t* aAESKey) {
    std::copy_n(identifyKey, 16, aAESKey);
    ReverseByteGroups(aAESKey, 16, 16);
    ReverseByteGroups(aAESKey, 4, 16);
}

bool VendorChannelCipher(uint8_t* data, uint32_t length, const uint8_t* aAESKey, int dir) {
    if (length % 16 != 0 || length > 0x7FFFFFF0u || (length != 0 && data == nullptr) || aAESKey == nullptr ||
        (dir != CIPHER_ENCRYPT && dir != CIPHER_DECRYPT))
        return false;
    // The word cipher takes each little-endian key word most significant
    // byte first, which turns every 4 bytes of aAESKey around.
    std::array<uint8_t, 16> key;
    for (int i = 0; i < 16; ++i)
        key[i] = aAESKey[(i & ~3) + 3 - (i & 3)];
    auto ctx =
        qd::crypto::NewCipherCtx(qd::crypto::FetchCipher("AES-128-ECB"), key.data(), dir == CIPHER_ENCRYPT);
    OPENSSL_cleanse(key.data(), key.size());
    if (!ctx) return false;

    for (uint32_t i = 0; i < length; i += 16)
        std::reverse(data + i, data + i + 16);
    int outLen = 0;
    const bool ok =
        length == 0 || (EVP_CipherUpdate(ctx.get(), data, &outLen, data, static_cast<int>(length)) == 1 &&
                        static_cast<uint32_t>(outLen) == length);
    for (uint32_t i = 0; i < length; i += 16)
        std::reverse(data + i, data + i + 16);
    if (!ok) DebugTrace("[ERROR]vendor channel cipher failed\n");
    return ok;
}
