// Throughput of the stream ciphers over 1 MiB messages, beside a plain copy
// of the same bytes (what the stream does without encryption).  The figures
// are compared with `openssl speed -evp` for the same ciphers in
// docs/performance.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "varkel_io/messaging/stream_cipher.h"

namespace {

constexpr int kMessage = 1 << 20;

void run_cipher(benchmark::State& state, CipherProtocol protocol) {
    std::vector<unsigned char> key_bytes(24);
    for (size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    CipherKey key(key_bytes.data(), static_cast<int>(key_bytes.size()), protocol, 0);
    std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(key);
    if (!cipher || !cipher->usable()) {
        state.SkipWithError("cipher unavailable");
        return;
    }
    std::vector<unsigned char> message(kMessage, 'm');
    for (auto _ : state) {
        unsigned char* out = nullptr;
        int length = 0;
        cipher->encrypt(message.data(), kMessage, out, length);
        benchmark::DoNotOptimize(out);
        free(out);
        cipher->resetState();
    }
    state.SetBytesProcessed(state.iterations() * kMessage);
}

void BM_Blowfish(benchmark::State& state) { run_cipher(state, CIPHER_BLOWFISH); }
void BM_TripleDes(benchmark::State& state) { run_cipher(state, CIPHER_3DES); }

void BM_PlainCopy(benchmark::State& state) {
    std::vector<unsigned char> message(kMessage, 'm');
    for (auto _ : state) {
        unsigned char* out = static_cast<unsigned char*>(malloc(kMessage));
        memcpy(out, message.data(), kMessage);
        benchmark::DoNotOptimize(out);
        free(out);
    }
    state.SetBytesProcessed(state.iterations() * kMessage);
}

}  // namespace

BENCHMARK(BM_Blowfish);
BENCHMARK(BM_TripleDes);
BENCHMARK(BM_PlainCopy);
BENCHMARK_MAIN();
