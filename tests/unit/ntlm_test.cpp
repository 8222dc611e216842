/*
 * Tests the NTLM helpers: the NT response from a password and an 8-byte server challenge, the MD4
 * and DES-key steps under it, and the authenticate message built from a type-2 challenge. Small
 * helpers parse hex, read little-endian fields and build type-2 messages of a chosen type, flags
 * and length, so each test can compare bytes and offsets exactly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/session/ntlm.h"
#include "client/session/tls_methods.h"

namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped, and a pair that is not hex makes
// std::stoi throw.
std::vector<uint8_t> hex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}
std::vector<uint8_t> bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }
// Little-endian reads, as the message fields are stored; le32 joins two le16 halves.
uint32_t le16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

const std::vector<uint8_t> kServerChallenge = hex("0123456789abcdef");

// A type-2 message of `len` bytes with the given type and flags.
std::vector<uint8_t> challenge(uint32_t type, uint32_t flags, size_t len = 48) {
  // Eight bytes are copied, the seven letters and the terminating NUL; the type goes to bytes 8 to
  // 11, the flags to 20 to 23 and the challenge to 24 to 31, each cut off where len ends, so short
  // challenges can be built for the refusal tests.
  std::vector<uint8_t> c(len, 0);
  std::memcpy(c.data(), "NTLMSSP", 8);
  for (int i = 0; i < 4; ++i) {
    c[8 + i] = static_cast<uint8_t>(type >> (8 * i));
    if (len > 20 + static_cast<size_t>(i)) c[20 + i] = static_cast<uint8_t>(flags >> (8 * i));
  }
  for (size_t i = 0; i < 8 && 24 + i < len; ++i) c[24 + i] = kServerChallenge[i];
  return c;
}

TEST(Ntlm, PublicNtlmV1Vectors) {
  // the NTLMv1 example of the public protocol documentation: password "Password"
  uint8_t nt[24];
  // get_nt_response must equal calculate_response on the second hash below, and that hash is
  // crypto_md4 of the UTF-16 password, so the whole chain from password through MD4 and padding to
  // response is checked.
  ASSERT_TRUE(get_nt_response("Password", kServerChallenge.data(), nt));
  EXPECT_EQ(bytes(nt, 24), hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));

  // the two hashes, padded to 21 bytes, give those responses
  struct {
    const char* hash;
    const char* response;
  } cases[] = {{"e52cac67419a9a224a3b108f3fa6cb6d", "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"},
               {"a4f49c406510bdcab6824ee7c30fd852", "67c43011f30298a2ad35ece64f16331c44bdbed927841f94"}};
  for (const auto& c : cases) {
    auto h = hex(c.hash);
    // The 16-byte hash gets five zero bytes, the 21 bytes calculate_response reads.
    h.resize(21, 0);
    uint8_t out[24];
    calculate_response(h.data(), kServerChallenge.data(), out);
    EXPECT_EQ(bytes(out, 24), hex(c.response)) << c.hash;
  }
  const char16_t wide[] = u"Password";
  uint8_t md[16];
  // 16 bytes are eight UTF-16 units without the terminator, in the host's byte order.
  crypto_md4(reinterpret_cast<const uint8_t*>(wide), 16, md);
  EXPECT_EQ(bytes(md, 16), hex("a4f49c406510bdcab6824ee7c30fd852"));
}

TEST(Ntlm, EmptyPasswordAndLongPassword) {
  uint8_t md[16];
  // A null pointer with length zero must be accepted as empty input.
  crypto_md4(nullptr, 0, md);
  EXPECT_EQ(bytes(md, 16), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));

  // empty: the NT hash is the MD4 of nothing
  uint8_t nt[24], want[24];
  ASSERT_TRUE(get_nt_response("", kServerChallenge.data(), nt));
  auto nth = hex("31d6cfe0d16ae931b73c59d7e0c089c0");
  nth.resize(21, 0);
  calculate_response(nth.data(), kServerChallenge.data(), want);
  EXPECT_EQ(bytes(nt, 24), bytes(want, 24));

  // 20 characters: all of them count
  uint8_t nt20[24], nt14[24];
  // If only the first 14 characters were hashed, the two responses would match.
  get_nt_response("abcdefghijklmnopqrst", kServerChallenge.data(), nt20);
  get_nt_response("abcdefghijklmn", kServerChallenge.data(), nt14);
  EXPECT_NE(bytes(nt20, 24), bytes(nt14, 24));
}

TEST(Ntlm, DesKeyParity) {
  const uint8_t k[7] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde};
  uint8_t key[8];
  setup_des_key(k, key);
  // setup_des_key spreads 7 bytes over 8, and every output byte must have an odd number of set
  // bits.
  for (uint8_t b : key) EXPECT_EQ(__builtin_popcount(b) % 2, 1) << int(b);
  const uint8_t zero[7] = {};
  setup_des_key(zero, key);
  EXPECT_EQ(bytes(key, 8), std::vector<uint8_t>(8, 0x01));
}

TEST(Ntlm, AuthenticateMessageLayout) {
  // Flag 1 asks for two-byte strings, flag 2 for one-byte strings. The payload starts after the
  // 64-byte header; with domain 'corp' and user 'abc' in two-byte form: 64+8 (domain) +6 (user)
  // +14 (workstation) +24 (LM) +24 (NT) = 140, and one-byte: 64+4+3+7+48 = 126. The two-byte user
  // is upper-cased, the domain and the one-byte user are not.
  struct {
    uint32_t flags;
    const char* domain;
    std::vector<uint32_t> offsets;  // domain, user, workstation, LM, NT
    std::vector<uint32_t> lengths;  // domain, user, workstation
    uint32_t total;
    std::vector<uint8_t> user_field;
  } cases[] = {
      {0x00000001, "corp", {64, 72, 78, 92, 116}, {8, 6, 14}, 140, {'A', 0, 'B', 0, 'C', 0}},
      {0x00000002, "corp", {64, 68, 71, 78, 102}, {4, 3, 7}, 126, {'a', 'b', 'c'}},
      {0x00000001, "", {64, 64, 70, 84, 108}, {0, 6, 14}, 132, {'A', 0, 'B', 0, 'C', 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.flags) + " " + c.domain);
    auto ch = challenge(2, c.flags);
    uint8_t msg[2048];
    // Filled with 0xAA so the byte just past the message shows whether anything was written beyond
    // it.
    std::memset(msg, 0xAA, sizeof msg);
    int n = create_ntlm_authenticate_message(msg, sizeof msg, ch.data(), static_cast<int>(ch.size()), "abc",
                                             "Password", c.domain);
    ASSERT_EQ(n, static_cast<int>(c.total));
    EXPECT_EQ(std::memcmp(msg, "NTLMSSP", 8), 0);
    EXPECT_EQ(le32(msg + 8), 3u);
    // The flags at 60 are the same in every case, whatever the challenge offered.
    EXPECT_EQ(le32(msg + 60), 0x80808205u);
    // Header position of each field's descriptor: 16-bit length, 16-bit maximum length, then the
    // 32-bit offset.
    const int fields[5] = {28, 36, 44, 12, 20};  // domain, user, workstation, LM, NT
    const uint32_t lens[5] = {c.lengths[0], c.lengths[1], c.lengths[2], 24, 24};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(le16(msg + fields[i]), lens[i]) << i;
      EXPECT_EQ(le16(msg + fields[i] + 2), lens[i]) << i;
      EXPECT_EQ(le32(msg + fields[i] + 4), c.offsets[i]) << i;
    }
    EXPECT_EQ(le32(msg + 52), 0u);
    // The session key has length 0 and points at the end of the message.
    EXPECT_EQ(le32(msg + 56), c.total);  // session key: empty, at the end
    EXPECT_EQ(bytes(msg + c.offsets[1], c.lengths[1]), c.user_field);
    const bool wide = c.flags & 1;
    std::vector<uint8_t> ws;
    // The workstation is the fixed name 'TEVRAQN', in two-byte form when flag 1 is set.
    for (char ch2 : std::string("TEVRAQN")) {
      ws.push_back(static_cast<uint8_t>(ch2));
      if (wide) ws.push_back(0);
    }
    EXPECT_EQ(bytes(msg + c.offsets[2], c.lengths[2]), ws);
    if (c.lengths[0] == 8) {
      EXPECT_EQ(bytes(msg + 64, 8), (std::vector<uint8_t>{'c', 0, 'o', 0, 'r', 0, 'p', 0}));
    }
    // the LM field carries the NT response: nothing derived from the LM hash
    // (first 14 characters, upper-cased, split in two DES keys) goes out
    EXPECT_EQ(bytes(msg + c.offsets[3], 24), hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
    EXPECT_EQ(bytes(msg + c.offsets[4], 24), hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
    EXPECT_EQ(msg[c.total], 0xAA) << "nothing written past the message";
  }
}

TEST(Ntlm, RefusedChallengesAndCapacity) {
  uint8_t msg[2048];
  struct {
    const char* what;
    std::vector<uint8_t> ch;
    int cap;
  } cases[] = {
      {"type 3", challenge(3, 1), 2048},
      {"negotiate-128", challenge(2, 0x20000001), 2048},
      {"30 bytes", challenge(2, 1, 30), 2048},
      {"35 bytes", challenge(2, 1, 35), 2048},
      {"one byte short", challenge(2, 1), 139},
  };
  // Each refusal gives 0: a message type other than 2, flags 0x20000001, challenges of 30 or 35
  // bytes, and a buffer of 139 for a 140-byte message.
  for (const auto& c : cases)
    EXPECT_EQ(create_ntlm_authenticate_message(msg, c.cap, c.ch.data(), static_cast<int>(c.ch.size()), "abc", "pw",
                                               "corp"),
              0)
        << c.what;
  // A 36-byte challenge is enough, and a buffer of exactly the message length is accepted.
  auto ok = challenge(2, 1, 36);
  EXPECT_EQ(create_ntlm_authenticate_message(msg, 140, ok.data(), 36, "abc", "pw", "corp"), 140);
  // the longest the session record allows: 99-byte domain, 63-byte user
  std::string dom(99, 'd'), user(63, 'u');
  // 64 + 198 (99-byte domain, two bytes each) + 126 (user) + 14 + 48 = 450; the non-ASCII password
  // bytes change no length.
  EXPECT_EQ(create_ntlm_authenticate_message(msg, 2048, ok.data(), 36, user.c_str(), "\xe9\xff", dom.c_str()), 450);
}

}  // namespace
