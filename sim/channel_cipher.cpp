#include "sim/channel_cipher.h"

#include "qdlib/records/vendor_wire.h"

#include <algorithm>
#include <memory>
#include <openssl/evp.h>

namespace qd::sim {

namespace {

// Stand-in until the project's block cipher library is available to the
// simulator: plain AES-128-ECB over whole 16-byte groups through OpenSSL.
void AesEcbOpenSsl(const std::array<uint8_t, 16>& key, std::span<uint8_t> groups, bool encipher)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encipher ? 1 : 0) != 1)
        std::abort();
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    int out = 0;
    if (EVP_CipherUpdate(ctx.get(), groups.data(), &out, groups.data(), static_cast<int>(groups.size())) != 1)
        std::abort();
}

void Channel(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data, bool encipher)
{
    std::array<uint8_t, 16> key = identifyKey;
    std::reverse(key.begin(), key.end());
    const size_t whole = data.size() / 16 * 16;
    auto groups = data.first(whole);
    for (size_t i = 0; i < whole; i += 16) std::reverse(groups.begin() + i, groups.begin() + i + 16);
    AesEcbOpenSsl(key, groups, encipher);
    for (size_t i = 0; i < whole; i += 16) std::reverse(groups.begin() + i, groups.begin() + i + 16);
}

} // namespace

void ChannelEncipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data)
{
    Channel(identifyKey, data, true);
}

void ChannelDecipher(const std::array<uint8_t, 16>& identifyKey, std::span<uint8_t> data)
{
    Channel(identifyKey, data, false);
}

void ChannelScramble(std::span<uint8_t> data)
{
    for (size_t i = 0; i < data.size(); ++i) data[i] ^= VC_DESCRAMBLE_TABLE[i % 16];
}

} // namespace qd::sim
