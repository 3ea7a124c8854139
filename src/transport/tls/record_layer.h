// TLS records on a byte stream: header checks, reading whole records into a reused buffer and
// writing protected or plain records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/socket_stream.h"
#include "transport/tls/bytes.h"
#include "transport/tls/record_cipher.h"

namespace halvik::tls {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlertRecord = 21,
  kHandshakeRecord = 22,
  kApplicationData = 23,
};

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t length = 0;
};
// Checks a record header: a known content type, a 0x03xx version and a length within the
// limit for a protected (or, before keys are set, plain) record.
base::Result<RecordHeader> ParseRecordHeader(ByteView header, bool protectedRecord);

// Reads records from a stream, buffering what arrives beyond the current record.
class RecordReader {
 public:
  explicit RecordReader(base::ByteStream& stream);

  struct Record {
    RecordHeader header;
    ByteView headerBytes;
    std::span<uint8_t> body;  // valid until the next call
  };
  // The next whole record. Stream errors are returned as they are (ErrEOF before a header,
  // ErrUnexpectedEOF inside one).
  base::Result<Record> Next(bool protectedRecord);
  // The next record if it is whole in the buffer, after at most one read from the stream when
  // mayRead; none while it is not. Errors as for Next.
  base::Result<std::optional<Record>> Buffered(bool protectedRecord, bool mayRead);

 private:
  base::Error fill(size_t need);
  // One read from the stream into the buffer.
  base::Error readOnce();

  base::ByteStream& stream_;
  Bytes buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace halvik::tls
