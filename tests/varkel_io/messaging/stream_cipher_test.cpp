// Session keys and the two stream ciphers: known answers, state carried
// across calls and reset at message end, round trips, and key making that
// fails closed.  The expected bytes come from the openssl command line
// (which reproduces the published Blowfish CFB-64 vector), except the
// 24-byte Blowfish key: the command line cuts Blowfish keys to 16 bytes, so
// that answer comes from OpenSSL's BF_set_key and BF_cfb64_encrypt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "platform/secure_random.h"
#include "varkel_io/messaging/stream_cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per byte, so "0F" becomes 15. An odd digit at the end is dropped by the loop
// condition, and std::stoi throws on a pair that does not start with a hex digit.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Built with strlen, so the terminating NUL is not part of the bytes.
Bytes text_bytes(const char* s) { return Bytes(s, s + strlen(s)); }

// Takes ownership of a malloc'ed buffer: the bytes are copied out and the buffer is freed, so the
// caller must not use the pointer again. A null pointer with length 0 gives an empty result, which
// an empty plaintext in the round trips needs.
Bytes take(unsigned char* owned, int length) {
    Bytes out(owned, owned + length);
    free(owned);
    return out;
}

// Runs one call through the cipher and checks that the output is as long as the input. The
// cipher's state moves on with each call, so consecutive calls continue one message unless the
// caller resets the state between them.
Bytes run(Varkel_Crypt_Base& cipher, bool encrypting, const Bytes& input) {
    unsigned char* out = nullptr;
    // Starting from -1 makes a length that the cipher never set fail the comparison below, even
    // for empty input.
    int length = -1;
    bool ok = encrypting ? cipher.encrypt(input.data(), static_cast<int>(input.size()), out, length)
                         : cipher.decrypt(input.data(), static_cast<int>(input.size()), out, length);
    EXPECT_TRUE(ok) << cipher.error();
    EXPECT_EQ(length, static_cast<int>(input.size()));
    return take(out, length);
}

// The bytes live in a local vector that is gone on return, so the key must hold its own copy of
// them.
CipherKey key_of(const std::string& hex, CipherProtocol protocol) {
    Bytes b = from_hex(hex);
    return CipherKey(b.data(), static_cast<int>(b.size()), protocol, 0);
}

// These 43 bytes are five whole 8-byte blocks and 3 more, so each known answer also covers a
// message that ends inside a block.
const char kFox[] = "The quick brown fox jumps over the lazy dog";

// cipher_hex is what kFox enciphers to under the key when the cipher starts from its zero state. A
// changed kFox would need new answers in the whole table.
struct KnownAnswer {
    const char* name;
    const char* key_hex;
    CipherProtocol protocol;
    const char* cipher_hex;
};

const KnownAnswer kAnswers[] = {
    {"blowfish 16-byte key", "0123456789ABCDEFF0E1D2C3B4A59687", CIPHER_BLOWFISH,
     "53989e0ef37af1d3b507d441af2211e011a9cd041833b304df934acca3ad7006dd739f2ceb912980310df9"},
    {"blowfish 24-byte key", "000102030405060708090a0b0c0d0e0f1011121314151617", CIPHER_BLOWFISH,
     "cb84ada368066757e727c537e09f814c3b78d7b2cc25f68b86f5df1c051ac0ec48adc651d1b6be73337109"},
    {"3des 24-byte key", "0123456789ABCDEFF0E1D2C3B4A596870123456789ABCDEF", CIPHER_3DES,
     "6e5d3982fbbe6a726c488d561da0a58bc55e5ddc6af705658ce526a5fbdb66f9c79a81577e032b4fec5953"},
    // A 16-byte key is stretched to K0..K15 K0..K7.
    {"3des 16-byte key", "00112233445566778899AABBCCDDEEFF", CIPHER_3DES,
     "af6110b903457397f62543682f692fa265ecd85c7a42d5ad28f4308e5c883c3d0d3057e143f4e4f22e71ae"},
};

}  // namespace

TEST(StreamCipher, KnownAnswersInOneRunAndInPieces) {
    for (const KnownAnswer& a : kAnswers) {
        SCOPED_TRACE(a.name);
        std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(key_of(a.key_hex, a.protocol));
        // The null check comes first because forKey can return no cipher at all, and then there is
        // no object to ask for an error.
        ASSERT_TRUE(cipher && cipher->usable()) << (cipher ? cipher->error() : "no cipher");
        const Bytes plain = text_bytes(kFox);
        EXPECT_EQ(run(*cipher, true, plain), from_hex(a.cipher_hex));

        // Pieces that straddle block edges give the same bytes: the state
        // carries across calls.
        cipher->resetState();
        Bytes pieces;
        size_t at = 0;
        // The pieces end at offsets 3, 6, 7, 16, 24 and 43. The fourth starts one byte before the
        // block edge at 8 and crosses it; the fifth covers exactly one block. The steps must add
        // up to the length of kFox.
        for (size_t step : {3u, 3u, 1u, 9u, 8u, 19u}) {
            Bytes part(plain.begin() + at, plain.begin() + at + step);
            Bytes out = run(*cipher, true, part);
            pieces.insert(pieces.end(), out.begin(), out.end());
            at += step;
        }
        EXPECT_EQ(pieces, from_hex(a.cipher_hex));

        // Deciphering must begin from the same zero state as enciphering did; without the reset it
        // would continue from byte 43 of the message before.
        cipher->resetState();
        EXPECT_EQ(run(*cipher, false, from_hex(a.cipher_hex)), plain);
    }
}

TEST(StreamCipher, ResetStartsTheNextMessageFromZero) {
    for (const KnownAnswer& a : kAnswers) {
        SCOPED_TRACE(a.name);
        std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(key_of(a.key_hex, a.protocol));
        const Bytes first = run(*cipher, true, text_bytes("abc"));
        const Bytes more = run(*cipher, true, text_bytes("abc"));
        // The same three bytes encipher differently the second time because the state has moved on
        // by three bytes. Only then does the equality after the reset prove that the reset did
        // something.
        EXPECT_NE(first, more);
        cipher->resetState();
        EXPECT_EQ(run(*cipher, true, text_bytes("abc")), first);
    }
}

TEST(StreamCipher, OneStateServesBothDirectionsLikeAPeer) {
    // A stream enciphers what it sends and deciphers what it reads with one
    // cipher; within a message the state runs on across a change of direction
    // exactly as one run in one direction would.
    for (const KnownAnswer& a : kAnswers) {
        SCOPED_TRACE(a.name);
        CipherKey key = key_of(a.key_hex, a.protocol);
        std::unique_ptr<Varkel_Crypt_Base> mixed = Varkel_Crypt_Base::forKey(key);
        const Bytes expected = from_hex(a.cipher_hex);
        const Bytes plain = text_bytes(kFox);
        // The direction changes at offsets 5 and 13, both inside an 8-byte block, so a partly used
        // block has to be carried over. It works because in cipher feedback mode the state is made
        // from the ciphertext, which both directions have.
        Bytes got = run(*mixed, true, Bytes(plain.begin(), plain.begin() + 5));
        Bytes back = run(*mixed, false, Bytes(expected.begin() + 5, expected.begin() + 13));
        EXPECT_EQ(got, Bytes(expected.begin(), expected.begin() + 5));
        EXPECT_EQ(back, Bytes(plain.begin() + 5, plain.begin() + 13));
        Bytes rest = run(*mixed, true, Bytes(plain.begin() + 13, plain.end()));
        EXPECT_EQ(rest, Bytes(expected.begin() + 13, expected.end()));
    }
}

TEST(StreamCipher, CiphersOfOneKeyAndItsCopiesShareOneScheduleAndNoState) {
    // The second and later ciphers of a key start from the schedule the
    // first made: each must still start at a zero state of its own, and a key
    // whose bytes change must not keep the old schedule.
    for (const KnownAnswer& a : kAnswers) {
        SCOPED_TRACE(a.name);
        CipherKey session = key_of(a.key_hex, a.protocol);
        std::unique_ptr<Varkel_Crypt_Base> first = Varkel_Crypt_Base::forKey(session);
        // Making the first cipher has left its schedule in the key object, so forKey changes the
        // key it is given.
        ASSERT_NE(session.prepared(), nullptr);
        const Bytes expected = from_hex(a.cipher_hex);
        const Bytes plain = text_bytes(kFox);
        // Stopping after 11 bytes leaves this cipher 3 bytes into its second block while others
        // are made from the same key. Shared state would then show in either of them.
        Bytes part = run(*first, true, Bytes(plain.begin(), plain.begin() + 11));
        EXPECT_EQ(part, Bytes(expected.begin(), expected.begin() + 11));

        CipherKey copy = session;
        // Comparing the pointers shows that a copied key refers to the same schedule and does not
        // build one of its own.
        EXPECT_EQ(copy.prepared(), session.prepared());
        std::unique_ptr<Varkel_Crypt_Base> second = Varkel_Crypt_Base::forKey(copy);
        std::unique_ptr<Varkel_Crypt_Base> third = Varkel_Crypt_Base::forKey(session);
        EXPECT_EQ(run(*second, true, plain), expected);
        EXPECT_EQ(run(*third, false, expected), plain);
        // The first runs on from where it was, untouched by the others.
        EXPECT_EQ(run(*first, true, Bytes(plain.begin() + 11, plain.end())),
                  Bytes(expected.begin() + 11, expected.end()));

        const Bytes other = from_hex("F1E2D3C4B5A6978801122334455667788899AABBCCDDEE0F");
        copy.setKeyData(other.data(), static_cast<int>(other.size()));
        // Only the copy gets new bytes, so it must let go of the shared schedule while the session
        // key keeps it.
        EXPECT_NE(copy.prepared(), session.prepared());
        std::unique_ptr<Varkel_Crypt_Base> rekeyed = Varkel_Crypt_Base::forKey(copy);
        CipherKey fresh(other.data(), static_cast<int>(other.size()), a.protocol, 0);
        // The reference comes from a key built directly from the new bytes, which never held the
        // old schedule. A rekeyed copy still using old material would differ from it.
        EXPECT_EQ(run(*rekeyed, true, plain), run(*Varkel_Crypt_Base::forKey(fresh), true, plain));
        EXPECT_NE(run(*Varkel_Crypt_Base::forKey(copy), true, plain), expected);
    }
}

// No cipher is made from the session key beforehand, so the threads are the first to prepare one.
// They also copy the same key object at the same time, which CipherKey therefore has to allow.
TEST(StreamCipher, ThreadsStartingCiphersOfOneKeyAtOnceAgree) {
    CipherKey session = key_of(kAnswers[0].key_hex, kAnswers[0].protocol);
    const Bytes expected = from_hex(kAnswers[0].cipher_hex);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                CipherKey mine = session;
                std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(mine);
                unsigned char* out = nullptr;
                int length = 0;
                if (cipher->encrypt(reinterpret_cast<const unsigned char*>(kFox), static_cast<int>(strlen(kFox)), out,
                                    length) &&
                    Bytes(out, out + length) == expected)
                    ++good;
                // out starts as null, so freeing it is harmless even if encrypt failed without
                // giving a buffer.
                free(out);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Four threads with 50 rounds each give 200 matches. One wrong or failed run leaves the count
    // short.
    EXPECT_EQ(good.load(), 200);
}

TEST(StreamCipher, RoundTripOverRandomLengths) {
    // The fixed seed repeats the same keys and texts on each run, so a failure can be reproduced.
    std::mt19937 gen(27);
    for (CipherProtocol protocol : {CIPHER_BLOWFISH, CIPHER_3DES}) {
        for (int trial = 0; trial < 40; ++trial) {
            // Key lengths run from 1 to 64 bytes, so a key need not have a natural size for its
            // cipher. The texts below run from 0 to 2999 bytes.
            Bytes key_bytes(1 + gen() % 64);
            for (auto& b : key_bytes) b = static_cast<unsigned char>(gen());
            CipherKey key(key_bytes.data(), static_cast<int>(key_bytes.size()), protocol, 0);
            Bytes plain(gen() % 3000);
            for (auto& b : plain) b = static_cast<unsigned char>(gen());
            std::unique_ptr<Varkel_Crypt_Base> sender = Varkel_Crypt_Base::forKey(key);
            std::unique_ptr<Varkel_Crypt_Base> receiver = Varkel_Crypt_Base::forKey(key);
            Bytes wire = run(*sender, true, plain);
            // A very short text can encipher to itself by chance, one byte in about 256 cases, and
            // an empty one always equals its result. From 9 bytes on the chance is negligible.
            if (plain.size() > 8) {
                EXPECT_NE(wire, plain);
            }
            EXPECT_EQ(run(*receiver, false, wire), plain);
        }
    }
}

TEST(StreamCipher, EmptyRunSucceedsWithNothing) {
    std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(key_of("0011223344556677", CIPHER_3DES));
    // The odd starting pointer shows that the call really writes null for an empty run and does
    // not just leave out alone.
    unsigned char* out = reinterpret_cast<unsigned char*>(1);
    int length = -1;
    EXPECT_TRUE(cipher->encrypt(nullptr, 0, out, length));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(out, nullptr);
}

TEST(StreamCipher, KeyWithoutBytesGivesAnUnusableCipher) {
    // A peer can announce a key of length 0: the cipher refuses to work
    // instead of enciphering with no key.
    for (CipherProtocol protocol : {CIPHER_BLOWFISH, CIPHER_3DES}) {
        std::unique_ptr<Varkel_Crypt_Base> cipher = Varkel_Crypt_Base::forKey(CipherKey(nullptr, 0, protocol, 0));
        // A key without bytes still yields an object, one that reports the reason and refuses both
        // directions. A caller must therefore ask usable() and not rely on a null check.
        ASSERT_TRUE(cipher);
        EXPECT_FALSE(cipher->usable());
        EXPECT_NE(cipher->error().find("without bytes"), std::string::npos);
        unsigned char* out = nullptr;
        int length = 0;
        const unsigned char in[3] = {1, 2, 3};
        EXPECT_FALSE(cipher->encrypt(in, 3, out, length));
        EXPECT_FALSE(cipher->decrypt(in, 3, out, length));
        EXPECT_EQ(out, nullptr);
    }
    // A protocol without a cipher is the other outcome: forKey returns null here, not an unusable
    // object.
    EXPECT_EQ(Varkel_Crypt_Base::forKey(key_of("00112233", CIPHER_NONE)), nullptr);
    EXPECT_STREQ(Varkel_Crypt_Base::methodName(CIPHER_BLOWFISH), "BLOWFISH");
    EXPECT_STREQ(Varkel_Crypt_Base::methodName(CIPHER_3DES), "3DES");
}

TEST(StreamCipherDeathTest, KeyOfTheWrongProtocolIsFatal) {
    // The constructor checks the protocol before it uses the key. The pattern is a regular
    // expression matched against the child's error output, hence the escaped parentheses.
    EXPECT_DEATH(Varkel_Crypt_Blowfish(key_of("0011223344556677", CIPHER_3DES)), "keyInfo_.getProtocol\\(\\) == prot");
}

TEST(StreamCipherDeathTest, MissingLegacyProviderFailsTheCipherClearly) {
    // A fresh process, so the provider is looked for where none is.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // OpenSSL takes its provider directory from this variable. It has to be set before the child
    // starts, since the child inherits the environment.
    setenv("OPENSSL_MODULES", "/nonexistent/ossl-modules", 1);
    // Both findings travel back in the exit code: 0 only if the Blowfish cipher failed with the
    // right reason and the Triple DES one is usable.
    EXPECT_EXIT(
        {
            Varkel_Crypt_Blowfish cipher(key_of("0011223344556677", CIPHER_BLOWFISH));
            unsigned char* out = nullptr;
            int length = 0;
            const unsigned char in[1] = {7};
            bool clear = !cipher.usable() && cipher.error().find("legacy provider") != std::string::npos &&
                         !cipher.encrypt(in, 1, out, length);
            // Triple DES lives in the default provider and still works.
            Varkel_Crypt_3des des(key_of("0011223344556677", CIPHER_3DES));
            _exit(clear && des.usable() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The variable was set in the parent process too, so it is removed before later tests look for
    // the provider.
    unsetenv("OPENSSL_MODULES");
}

TEST(StreamCipherDeathTest, CiphersStillHeldWhenTheCryptoLibraryCleansUpAtExitAreLeftAlone) {
    // A session cache that outlives the crypto library at exit still holds
    // prepared ciphers and live ones; freeing them into the cleaned-up
    // library crashed the process on its way out.
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The order inside is what matters: one cipher is freed before the cleanup, while a live
    // cipher and the key with its prepared schedule are deleted after it. Exit code 0 means those
    // late deletes did not crash. A child process is needed because OPENSSL_cleanup cannot be
    // undone.
    EXPECT_EXIT(
        {
            auto* session = new CipherKey(key_of("0011223344556677", CIPHER_BLOWFISH));
            std::unique_ptr<Varkel_Crypt_Base> first = Varkel_Crypt_Base::forKey(*session);
            auto* live = Varkel_Crypt_Base::forKey(*session).release();
            first.reset();
            release_crypto_at_exit();
            OPENSSL_cleanup();
            delete live;
            delete session;
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KeyMaking, RandomKeysAndTheOneWayHash) {
    char* hex = Varkel_Crypt_Base::randomKeyHex(8);
    ASSERT_NE(hex, nullptr);
    // The argument counts random bytes, not digits: 8 bytes become 16 lower-case hex digits. The
    // caller frees the text.
    EXPECT_EQ(strlen(hex), 16u);
    for (const char* p = hex; *p; ++p) EXPECT_TRUE(isdigit(*p) || (*p >= 'a' && *p <= 'f')) << hex;
    free(hex);

    unsigned char* a = Varkel_Crypt_Base::randomKeyBytes(24);
    unsigned char* b = Varkel_Crypt_Base::randomKeyBytes(24);
    ASSERT_TRUE(a && b);
    // Two independent draws of 24 bytes agree with a chance of 1 in 2^192, so equality would mean
    // a generator that repeats itself.
    EXPECT_NE(memcmp(a, b, 24), 0);
    free(a);
    free(b);

    // The hash is an MD5 digest and therefore has 16 bytes. No length is returned, so the caller
    // has to know it.
    Bytes md5 = take(Varkel_Crypt_Base::oneWayHashKey("abc"), 16);
    EXPECT_EQ(md5, from_hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(Varkel_Crypt_Base::oneWayHashKey(nullptr), nullptr);
}

TEST(KeyMaking, GeneratorFailureFailsTheCall) {
    platform::fail_secure_random_for_testing(true);
    unsigned char* bytes = Varkel_Crypt_Base::randomKeyBytes(24);
    char* hex = Varkel_Crypt_Base::randomKeyHex(24);
    // The failure switch stays on until it is turned off, so it is reset before the checks and
    // later tests get working random bytes.
    platform::fail_secure_random_for_testing(false);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(hex, nullptr);
    // Freeing null does nothing; the calls matter only if an expectation failed and a buffer was
    // returned after all.
    free(bytes);
    free(hex);
}
