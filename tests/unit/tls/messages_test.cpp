// Parsers of the server's encrypted handshake messages: well-formed inputs and a table of
// malformed ones with the alert each must raise.
#include "transport/tls/messages.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "unit/tls/memory_stream.h"
#include "transport/tls/alert.h"
#include "transport/tls/record_layer.h"

namespace halvik::tls {
namespace {

using testing::FromHex;

// Finds the local alert inside an error. When there is none the test is marked as failed, and
// CloseNotify is returned merely to have a value.
Alert AlertOf(const base::Error& err) {
  auto* l = base::As<LocalAlertError>(err);
  EXPECT_NE(l, nullptr) << err.text();
  return l ? l->alert() : Alert::CloseNotify;
}

// The parser judges the server's reply against this offer. Type 0x0015 is left out, so the table
// below can use it as an extension nobody asked for, while 0x0033 and 0x002b are offered and so
// fail for another reason: they do not belong in this message.
HelloOffer ChromeOffer() {
  HelloOffer o;
  o.extensions = {0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d,
                  0x0012, 0x0033, 0x002d, 0x002b, 0x001b, 0x44cd, 0xfe0d};
  o.alpn = {"h2", "http/1.1"};
  return o;
}

TEST(EncryptedExtensions, Accepted) {
  // An ALPN entry reads 0010 0005 0003 02 6832: type, body length 5, list length 3, name length 2,
  // then "h2". The 44cd entry is the ALPS one, which sets the alps flag.
  struct Case {
    const char* hex;
    std::string alpn;
    bool alps;
  } cases[] = {
      {"0000", "", false},
      {"0000001000050003026832" "00000000", "h2", false},  // ALPN h2 plus an empty server_name
      {"000e001000050003026832" "44cd0001" "00", "h2", true},
      {"000f0010000b0009" "08687474702f312e31", "http/1.1", false},
      {"0000" "fe0d000c" "000a" "fe0d0002aabb" "fe0d0000", "", false},  // two retry configs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    [&] {
      Bytes b = FromHex(c.hex);
      // Fix the outer length from the content so that the table lists only the extensions.
      b[0] = uint8_t((b.size() - 2) >> 8);
      // For the second case 15 bytes are decoded, so the prefix becomes 15 - 2 = 13, written 00
      // 0d.
      b[1] = uint8_t(b.size() - 2);
      auto ee = ParseEncryptedExtensions(b, ChromeOffer());
      ASSERT_TRUE(ee.ok()) << c.hex << ": " << ee.error().text();
      EXPECT_EQ(ee->alpn, c.alpn);
      EXPECT_EQ(ee->alps, c.alps);
    }();
  }
}

TEST(EncryptedExtensions, Malformed) {
  // Unlike in the table above, the outer length is used as written, because some cases depend on
  // it: "truncated" declares 5 bytes and carries 3. The alert separates broken framing
  // (DecodeError) from well-framed content that breaks a protocol rule.
  struct Case {
    const char* name;
    const char* hex;
    Alert alert;
  } cases[] = {
      {"truncated", "0005001000", Alert::DecodeError},
      {"trailing bytes", "000000", Alert::DecodeError},
      {"unrequested extension", "00040015" "0000", Alert::UnsupportedExtension},
      {"key_share", "00040033" "0000", Alert::IllegalParameter},
      {"supported_versions", "0004002b" "0000", Alert::IllegalParameter},
      {"duplicate", "000800000000" "00000000", Alert::IllegalParameter},
      {"unoffered protocol", "0009001000050003026833", Alert::IllegalParameter},
      {"two protocols", "000c001000080006026832026832", Alert::DecodeError},
      {"empty protocol name", "0007001000030001" "00", Alert::DecodeError},
      {"ALPS without ALPN", "000444cd0000", Alert::IllegalParameter},
      {"empty ECH retry configs", "0006fe0d00020000", Alert::DecodeError},
      {"ECH retry config cut short", "000afe0d00060004fe0d0003", Alert::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      Bytes b = FromHex(c.hex);
      auto ee = ParseEncryptedExtensions(b, ChromeOffer());
      ASSERT_FALSE(ee.ok()) << c.name;
      EXPECT_EQ(AlertOf(ee.error()), c.alert) << c.name << ": " << ee.error().text();
    }();
  }
}

// A Certificate message body with the given DER blobs and empty entry extensions.
Bytes CertificateBody(const std::vector<Bytes>& certs) {
  Bytes b;
  ByteWriter w(b);
  // A server's certificate in the handshake has an empty request context, hence the single zero
  // length byte.
  w.u8(0);
  // open reserves a length field and close fills it in from what was written since, so the inner
  // field must be closed before the outer. One certificate {1, 2, 3} gives 00, 000008, 000003,
  // 010203, 0000: the list length 8 is 3 + 3 + 2.
  size_t list = w.open(3);
  for (const auto& c : certs) {
    size_t at = w.open(3);
    w.bytes(c);
    w.close(at, 3);
    w.u16(0);
  }
  w.close(list, 3);
  return b;
}

TEST(Certificate, ListsCertificatesLeafFirst) {
  Bytes body = CertificateBody({{1, 2, 3}, {4, 5}});
  auto certs = ParseCertificate(body);
  ASSERT_TRUE(certs.ok());
  // This has to be an ASSERT, since the lines below index both entries.
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(Bytes(certs->at(0).begin(), certs->at(0).end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(certs->at(1).begin(), certs->at(1).end()), (Bytes{4, 5}));
}

TEST(Certificate, Malformed) {
  // The fields are context length, 3-byte list length, then for each entry a 3-byte length, the
  // data and a 2-byte extensions length. "list too long" declares 9 bytes where 6 follow; "bad
  // entry extensions" has a correct list length of 7 but promises 2 extension bytes and holds 1.
  struct Case {
    const char* name;
    const char* hex;
    Alert alert;
  } cases[] = {
      {"request context", "01aa000000", Alert::IllegalParameter},
      {"list too long", "00000009000001aa0000", Alert::DecodeError},
      {"empty certificate", "000000050000000000", Alert::DecodeError},
      {"entry without extensions", "00000004000001aa", Alert::DecodeError},
      {"bad entry extensions", "00000007000001aa0002ff", Alert::DecodeError},
      {"trailing bytes", "0000000000", Alert::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto certs = ParseCertificate(FromHex(c.hex));
      ASSERT_FALSE(certs.ok()) << c.name;
      EXPECT_EQ(AlertOf(certs.error()), c.alert) << c.name << ": " << certs.error().text();
    }();
  }
}

Bytes Brotli(const Bytes& in) {
  // n goes in as the capacity of out and comes back as the compressed size. The encoder's upper
  // bound makes the buffer large enough for the whole output.
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  Bytes out(n);
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                                    in.data(), &n, out.data()));
  out.resize(n);
  return out;
}

// The declared uncompressed length is a separate argument, so that a test can make it disagree
// with the data.
Bytes Compressed(uint16_t algorithm, uint32_t declared, const Bytes& data) {
  Bytes b;
  ByteWriter w(b);
  w.u16(algorithm);
  w.u24(declared);
  size_t at = w.open(3);
  w.bytes(data);
  w.close(at, 3);
  return b;
}

TEST(CompressedCertificate, Brotli) {
  // The body has 4 + 3005 + 505 = 3514 bytes, each entry adding 5 bytes of framing. The blobs are
  // not real certificates; decompression has to return the bytes unchanged, whatever they hold.
  Bytes body = CertificateBody({Bytes(3000, 0x30), Bytes(500, 0x31)});
  Bytes packed = Brotli(body);
  auto out = DecompressCertificate(Compressed(2, uint32_t(body.size()), packed));
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_EQ(*out, body);

  // Algorithm 2 is brotli and 1 is zlib. The "zlib" case carries valid brotli data, so the
  // algorithm number alone has to cause the refusal. A declared length that is one off either way
  // must fail too. "truncated" stops after two of the three length bytes.
  struct Case {
    const char* name;
    Bytes msg;
    Alert alert;
  } cases[] = {
      {"zlib", Compressed(1, uint32_t(body.size()), packed), Alert::IllegalParameter},
      {"declared too short", Compressed(2, uint32_t(body.size() - 1), packed), Alert::BadCertificate},
      {"declared too long", Compressed(2, uint32_t(body.size() + 1), packed), Alert::BadCertificate},
      {"declared zero", Compressed(2, 0, packed), Alert::BadCertificate},
      {"declared above the limit", Compressed(2, uint32_t(kMaxHandshakeMessage + 1), packed), Alert::BadCertificate},
      {"not brotli", Compressed(2, 100, Bytes(50, 0xff)), Alert::BadCertificate},
      {"empty data", Compressed(2, 100, {}), Alert::DecodeError},
      {"truncated", Bytes{0, 2, 0, 0}, Alert::DecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto r = DecompressCertificate(c.msg);
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(AlertOf(r.error()), c.alert) << c.name << ": " << r.error().text();
    }();
  }
}

TEST(OtherMessages, Malformed) {
  struct Case {
    const char* name;
    // The parsers return different result types; reducing each to its error lets one table drive
    // them all.
    std::function<base::Error(ByteView)> parse;
    // A ticket reads lifetime 0000001e, age add 00000001, nonce 01 00, ticket 0002 aabb,
    // extensions 0000. A certificate verify reads scheme 0804, length 0001, then the signature.
    // The failing rows empty, cut or extend one of these fields.
    const char* hex;
    Alert alert;  // CloseNotify: accepted
  } cases[] = {
      {"certificate verify", [](ByteView b) { return ParseCertificateVerify(b).error(); }, "0804000101", Alert::CloseNotify},
      {"certificate verify without signature", [](ByteView b) { return ParseCertificateVerify(b).error(); }, "08040000",
       Alert::DecodeError},
      {"certificate verify trailing", [](ByteView b) { return ParseCertificateVerify(b).error(); }, "080400010100",
       Alert::DecodeError},
      {"ticket", [](ByteView b) { return CheckNewSessionTicket(b); }, "0000001e0000000101000002aabb0000", Alert::CloseNotify},
      {"ticket without ticket", [](ByteView b) { return CheckNewSessionTicket(b); }, "0000001e00000001010000000000",
       Alert::DecodeError},
      {"ticket bad extensions", [](ByteView b) { return CheckNewSessionTicket(b); }, "0000001e0000000101000002aabb0001ff",
       Alert::DecodeError},
      {"key update 0", [](ByteView b) { return ParseKeyUpdate(b).error(); }, "00", Alert::CloseNotify},
      {"key update 3", [](ByteView b) { return ParseKeyUpdate(b).error(); }, "03", Alert::IllegalParameter},
      {"key update long", [](ByteView b) { return ParseKeyUpdate(b).error(); }, "0000", Alert::DecodeError},
  };
  for (const auto& c : cases) {
    base::Error err = c.parse(FromHex(c.hex));
    // An error converts to true when set, so an accepted message must give false here.
    if (c.alert == Alert::CloseNotify) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(AlertOf(err), c.alert) << c.name;
    }
  }
}

TEST(RecordHeader, Limits) {
  // The five bytes are type, version and length. 0x4001 is 16385, one above the plaintext limit:
  // it is refused for type 17 without protection and for type 16 even with it. An empty record is
  // accepted for protected type 17 but not for a plain handshake record. The last row is one byte
  // short of a header.
  struct Case {
    const char* hex;
    bool protectedRecord;
    Alert alert;  // CloseNotify: accepted
  } cases[] = {
      {"1603010010", false, Alert::CloseNotify},
      {"1703034100", true, Alert::CloseNotify},   // 16384 + 256
      {"1703034101", true, Alert::RecordOverflow},
      {"1603034001", true, Alert::RecordOverflow},  // plain types keep the plaintext limit
      {"1703034001", false, Alert::RecordOverflow},
      {"1803030001", false, Alert::UnexpectedMessage},
      {"1303030001", false, Alert::UnexpectedMessage},
      {"1602030001", false, Alert::ProtocolVersion},
      {"1603030000", false, Alert::DecodeError},
      {"1703030000", true, Alert::CloseNotify},
      {"17030300", true, Alert::DecodeError},
  };
  for (const auto& c : cases) {
    // The flag says whether the connection already expects protected records, and the same header
    // bytes can be judged differently by it.
    auto h = ParseRecordHeader(FromHex(c.hex), c.protectedRecord);
    if (c.alert == Alert::CloseNotify)
      EXPECT_TRUE(h.ok()) << c.hex << ": " << h.error().text();
    else
      EXPECT_EQ(AlertOf(h.error()), c.alert) << c.hex;
  }
}

}  // namespace
}  // namespace halvik::tls
