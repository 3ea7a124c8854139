#include "transport/tls/record_layer.h"

#include <cstring>

#include "transport/tls/alert.h"

namespace halvik::tls {

namespace {
// Room for several records per read from the stream.
constexpr size_t kReadBuffer = 8 * (kRecordHeaderLen + kMaxCiphertext);
}  // namespace

base::Result<RecordHeader> ParseRecordHeader(ByteView header, bool protectedRecord) {
  RecordHeader h;
  ByteReader r(header);
  if (!r.u8(h.type) || !r.u16(h.version) || !r.u16(h.length) || !r.empty())
    return Fail(Alert::DecodeError, "short record header");
  if (h.type < kChangeCipherSpec || h.type > kApplicationData)
    return Fail(Alert::UnexpectedMessage, fmt::format("unknown record type {}", h.type));
  if ((h.version >> 8) != 0x03) return Fail(Alert::ProtocolVersion, "record is not TLS");
  size_t limit = protectedRecord && h.type == kApplicationData ? kMaxCiphertext : kMaxPlaintext;
  if (h.length > limit) return Fail(Alert::RecordOverflow, "record too long");
  if (h.length == 0 && h.type != kApplicationData) return Fail(Alert::DecodeError, "empty record");
  return h;
}

RecordReader::RecordReader(base::ByteStream& stream) : stream_(stream), buf_(kReadBuffer) {}

base::Error RecordReader::fill(size_t need) {
  while (end_ - start_ < need)
    if (auto err = readOnce()) return err;
  return {};
}

base::Error RecordReader::readOnce() {
  // Move what is left to the front when a whole record would not fit behind it, so that
  // every read can take at least one full record.
  if (buf_.size() - end_ < kRecordHeaderLen + kMaxCiphertext) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = stream_.Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n) {
    if (base::Is(n.error(), base::ErrEOF) && end_ != start_) return base::ErrUnexpectedEOF;
    return n.error();
  }
  end_ += *n;
  return {};
}

base::Result<RecordReader::Record> RecordReader::Next(bool protectedRecord) {
  if (start_ == end_) start_ = end_ = 0;
  if (auto err = fill(kRecordHeaderLen)) return err;
  ByteView hdr(buf_.data() + start_, kRecordHeaderLen);
  auto h = ParseRecordHeader(hdr, protectedRecord);
  if (!h) return h.error();
  if (auto err = fill(kRecordHeaderLen + h->length)) return err;
  Record rec;
  rec.header = *h;
  rec.headerBytes = ByteView(buf_.data() + start_, kRecordHeaderLen);
  rec.body = std::span<uint8_t>(buf_.data() + start_ + kRecordHeaderLen, h->length);
  start_ += kRecordHeaderLen + h->length;
  return rec;
}

base::Result<std::optional<RecordReader::Record>> RecordReader::Buffered(bool protectedRecord, bool mayRead) {
  for (;;) {
    size_t need = kRecordHeaderLen;
    if (end_ - start_ >= kRecordHeaderLen) {
      auto h = ParseRecordHeader(ByteView(buf_.data() + start_, kRecordHeaderLen), protectedRecord);
      if (!h) return h.error();
      need += h->length;
    }
    if (end_ - start_ >= need) {
      auto rec = Next(protectedRecord);
      if (!rec) return rec.error();
      return std::optional<Record>(*rec);
    }
    if (!mayRead) return std::optional<Record>();
    mayRead = false;
    if (auto err = readOnce()) return err;
  }
}

}  // namespace halvik::tls
