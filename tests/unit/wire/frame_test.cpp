// Frames: encoding of every type, round trips, the decoder's malformed cases and the text form.
#include <gtest/gtest.h>

#include "wire/frame.h"

namespace halvik::wire {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Frame& f) {
  Bytes b;
  Append(b, f);
  return b;
}

std::vector<Frame> parseAll(const Bytes& b, base::Error* err = nullptr) {
  std::vector<Frame> frames;
  base::Error e = Parse(b, frames);
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.text();
  return frames;
}

const Bytes streamData = {'h', 'e', 'l', 'l', 'o'};

Frame ackOf(std::vector<AckRange> ranges, uint64_t delay) {
  Frame f;
  f.Type = Type::Ack;
  f.Ranges = std::move(ranges);
  f.AckDelay = delay;
  return f;
}

// One frame of every type with its exact encoding.
struct Encoded {
  const char* name;
  Frame frame;
  Bytes bytes;
};

std::vector<Encoded> everyType() {
  std::vector<Encoded> cases;
  Frame f;
  f.Type = Type::Ping;
  cases.push_back({"ping", f, {0x01}});
  f = {};
  f.Type = Type::Open;
  f.StreamID = 300;
  f.Priority = 9;
  f.Dest = "example.com:443";
  Bytes open = {0x02, 0xAC, 0x02, 0x09, 15};
  open.insert(open.end(), f.Dest.begin(), f.Dest.end());
  cases.push_back({"open", f, open});
  f = {};
  f.Type = Type::Stream;
  f.StreamID = 4;
  f.Offset = 128;
  f.FIN = true;
  f.Data = streamData;
  cases.push_back({"stream", f, {0x03, 0x04, 0x80, 0x01, 0x01, 0x05, 'h', 'e', 'l', 'l', 'o'}});
  f = {};
  f.Type = Type::Stream;
  f.StreamID = 2;
  f.Offset = 7;
  f.FIN = true;
  cases.push_back({"stream empty with FIN", f, {0x03, 0x02, 0x07, 0x01, 0x00}});
  f = {};
  f.Type = Type::Window;
  f.StreamID = 6;
  f.Offset = 16384;
  cases.push_back({"window", f, {0x04, 0x06, 0x80, 0x80, 0x01}});
  f = {};
  f.Type = Type::Reset;
  f.StreamID = 1;
  f.Code = 2;
  cases.push_back({"reset", f, {0x05, 0x01, 0x02}});
  f = {};
  f.Type = Type::Close;
  f.Code = 0;
  f.Reason = "bye";
  cases.push_back({"close", f, {0x06, 0x00, 0x03, 'b', 'y', 'e'}});
  cases.push_back({"ack example", ackOf({{8, 10}, {3, 5}}, 250),
                   {0x07, 0x0A, 0xFA, 0x01, 0x01, 0x02, 0x01, 0x02}});
  cases.push_back({"ack from zero", ackOf({{0, 0}}, 0), {0x07, 0x00, 0x00, 0x00, 0x00}});
  cases.push_back({"ack gap of one", ackOf({{12, 12}, {0, 10}}, 1),
                   {0x07, 0x0C, 0x01, 0x01, 0x00, 0x00, 0x0A}});
  return cases;
}

TEST(Frame, EncodesEveryTypeAndParsesBack) {
  for (const auto& c : everyType()) {
    EXPECT_EQ(encode(c.frame), c.bytes) << c.name;
    auto frames = parseAll(c.bytes);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0], c.frame) << c.name;
  }
}

TEST(Frame, ExtremeValuesRoundTrip) {
  const uint64_t max = ~uint64_t{0};
  std::vector<Frame> frames(4);
  frames[0].Type = Type::Stream;
  frames[0].StreamID = max;
  frames[0].Offset = max;
  frames[1].Type = Type::Window;
  frames[1].StreamID = max;
  frames[1].Offset = max;
  frames[2] = ackOf({{max, max}, {max - 2, max - 2}, {0, 1}}, max);
  frames[3].Type = Type::Close;
  frames[3].Code = max;
  frames[3].Reason = std::string(300, 'x');
  Bytes payload;
  for (const auto& f : frames) Append(payload, f);
  EXPECT_EQ(parseAll(payload), frames);
}

TEST(Frame, ManyFramesAndMaximalAck) {
  std::vector<AckRange> ranges;
  for (uint64_t i = 0; i < maxAckRanges; ++i) ranges.push_back({1000 - 3 * i - 1, 1000 - 3 * i});
  std::vector<Frame> frames(3);
  frames[0].Type = Type::Ping;
  frames[1] = ackOf(ranges, 77);
  frames[2].Type = Type::Reset;
  frames[2].StreamID = 9;
  frames[2].Code = 3;
  Bytes payload;
  for (const auto& f : frames) Append(payload, f);
  auto parsed = parseAll(payload);
  EXPECT_EQ(parsed, frames);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[1].Ranges.size(), maxAckRanges);
}

TEST(Frame, StreamDataRefersIntoPayload) {
  Frame f;
  f.Type = Type::Stream;
  f.Data = streamData;
  Bytes payload = encode(f);
  auto frames = parseAll(payload);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Data.data(), payload.data() + payload.size() - streamData.size());
}

TEST(Parse, PaddingAndEmptyPayloads) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<Type> types;
  } cases[] = {
      {"empty", {}, {}},
      {"only zeros", Bytes(40, 0x00), {}},
      {"zero then garbage", {0x00, 0xFF, 0x09, 0x03}, {}},
      {"ping then padding", {0x01, 0x00, 0x00}, {Type::Ping}},
      {"ping then non-zero padding", {0x01, 0x01, 0x00, 0x42, 0x99}, {Type::Ping, Type::Ping}},
  };
  for (const auto& c : cases) {
    auto frames = parseAll(c.payload);
    std::vector<Type> types;
    for (const auto& f : frames) types.push_back(f.Type);
    EXPECT_EQ(types, c.types) << c.name;
  }
}

TEST(Parse, FinFlagReadsLowBit) {
  for (uint8_t flag : {0x00, 0x01, 0x02, 0x03, 0xFE, 0xFF}) {
    auto frames = parseAll({0x03, 0x01, 0x00, flag, 0x00});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].FIN, (flag & 1) != 0) << int(flag);
  }
}

TEST(Parse, LongVarintFormsAccepted) {
  auto frames = parseAll({0x05, 0x80, 0x00, 0x81, 0x80, 0x00});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].StreamID, 0u);
  EXPECT_EQ(frames[0].Code, 1u);
}

TEST(Parse, MalformedFrames) {
  const Bytes nineFF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto withVarint = [&](uint8_t type, uint8_t tenth) {
    Bytes b = {type};
    b.insert(b.end(), nineFF.begin(), nineFF.end());
    b.push_back(tenth);
    return b;
  };
  // Range Count 32 with all 32 pairs present.
  Bytes ack32 = {0x07, 0x64, 0x00, 0x20, 0x00};
  for (int i = 0; i < 32; ++i) ack32.insert(ack32.end(), {0x00, 0x00});
  // Range Count 31: 32 ranges are fine; this is the control for ack32.
  Bytes ack31 = {0x07, 0x64, 0x00, 0x1F, 0x00};
  for (int i = 0; i < 31; ++i) ack31.insert(ack31.end(), {0x00, 0x00});
  ASSERT_EQ(parseAll(ack31).at(0).Ranges.size(), 32u);

  struct Case {
    const char* name;
    Bytes payload;
    const char* text;
  } cases[] = {
      {"type 0x08", {0x08}, "malformed frame: unknown type 0x8"},
      {"type 0xff", {0xFF, 0x00}, "malformed frame: unknown type 0xff"},
      {"open without fields", {0x02}, "malformed frame: truncated 2"},
      {"open cut after priority", {0x02, 0x01, 0x00}, "malformed frame: truncated 2"},
      {"open dest too long", {0x02, 0x01, 0x00, 0x05, 'a'}, "malformed frame: truncated 2"},
      {"stream without FIN byte", {0x03, 0x01, 0x00}, "malformed frame: truncated 3"},
      {"stream data too long", {0x03, 0x01, 0x00, 0x00, 0x04, 'a', 'b', 'c'}, "malformed frame: truncated 3"},
      {"stream length overflows", {0x03, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "malformed frame: truncated 3"},
      {"window cut", {0x04, 0x01}, "malformed frame: truncated 4"},
      {"window tenth byte 0x02", withVarint(0x04, 0x02), "malformed frame: truncated 4"},
      {"reset eleven-byte varint", {0x05, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, "malformed frame: truncated 5"},
      {"close reason cut", {0x06, 0x00, 0x02, 'x'}, "malformed frame: truncated 6"},
      {"ack empty", {0x07}, "malformed frame: bad ACK"},
      {"ack header cut", {0x07, 0x05, 0x00, 0x00}, "malformed frame: bad ACK"},
      {"ack first range above largest", {0x07, 0x05, 0x00, 0x00, 0x06}, "malformed frame: bad ACK"},
      {"ack range count 32", ack32, "malformed frame: bad ACK"},
      {"ack range pair missing", {0x07, 0x0A, 0x00, 0x01, 0x00}, "malformed frame: bad ACK range"},
      {"ack range length missing", {0x07, 0x0A, 0x00, 0x01, 0x00, 0x00}, "malformed frame: bad ACK range"},
      {"ack hi below zero", {0x07, 0x05, 0x00, 0x01, 0x04, 0x00, 0x00}, "malformed frame: bad ACK range"},
      {"ack gap huge", {0x07, 0x05, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}, "malformed frame: bad ACK range"},
      {"ack lo below zero", {0x07, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x09}, "malformed frame: bad ACK range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      base::Error err;
      auto frames = parseAll(c.payload, &err);
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.text(), c.text) << c.name;
      EXPECT_TRUE(base::Is(err, errMalformedFrame)) << c.name;
      EXPECT_TRUE(frames.empty()) << c.name;
    }();
  }
}

TEST(Parse, AckRangeEndingAtZeroIsValid) {
  // Largest 10, first range {8 10}; Gap 1 gives Hi 5, Length 5 gives Lo 0.
  auto frames = parseAll({0x07, 0x0A, 0x00, 0x01, 0x02, 0x01, 0x05});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Ranges, (std::vector<AckRange>{{8, 10}, {0, 5}}));
}

TEST(Parse, KeepsFramesBeforeTheBadOne) {
  Bytes payload = {0x01, 0x05, 0x03, 0x04};  // PING, RESET(3 4)
  payload.insert(payload.end(), {0x03, 0x01, 0x00, 0x00, 0x09});  // STREAM with 9 missing bytes
  payload.push_back(0x01);
  base::Error err;
  auto frames = parseAll(payload, &err);
  EXPECT_EQ(err.text(), "malformed frame: truncated 3");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Type, Type::Ping);
  EXPECT_EQ(frames[1].Code, 4u);
}

TEST(Parse, ReusedVectorHoldsNoStaleFields) {
  std::vector<Frame> frames;
  Bytes first;
  Append(first, ackOf({{5, 9}, {1, 2}}, 3));
  Frame close;
  close.Type = Type::Close;
  close.Reason = "r";
  Append(first, close);
  ASSERT_FALSE(Parse(first, frames));
  ASSERT_EQ(frames.size(), 2u);

  Frame window;
  window.Type = Type::Window;
  window.StreamID = 1;
  Bytes second = {0x01};
  Append(second, window);
  ASSERT_FALSE(Parse(second, frames));
  ASSERT_EQ(frames.size(), 2u);
  Frame ping;
  ping.Type = Type::Ping;
  EXPECT_EQ(frames[0], ping);
  EXPECT_EQ(frames[1], window);
}

TEST(FrameDeathTest, AppendUnknownTypeAborts) {
  Frame f;
  f.Type = static_cast<Type>(0x08);
  Bytes b;
  EXPECT_DEATH(Append(b, f), "wire: unknown frame type 0x8");
}

TEST(Frame, TextForm) {
  Frame open;
  open.Type = Type::Open;
  open.StreamID = 3;
  open.Dest = "udp:1.2.3.4:53";
  Frame stream;
  stream.Type = Type::Stream;
  stream.StreamID = 4;
  stream.Offset = 1200;
  stream.Data = streamData;
  Frame fin = stream;
  fin.FIN = true;
  Frame window;
  window.Type = Type::Window;
  window.StreamID = 4;
  window.Offset = 65536;
  Frame reset;
  reset.Type = Type::Reset;
  reset.StreamID = 8;
  reset.Code = 2;
  Frame close;
  close.Type = Type::Close;
  close.Code = 1;
  close.Reason = "idle \"timeout\"\n\x01\\é\xff";
  Frame ping;
  ping.Type = Type::Ping;
  Frame padding;
  Frame unknown;
  unknown.Type = static_cast<Type>(0x2a);
  struct Case {
    Frame frame;
    const char* text;
  } cases[] = {
      {ping, "PING"},
      {open, "OPEN(3 udp:1.2.3.4:53)"},
      {stream, "STREAM(4 @1200 +5 fin=false)"},
      {fin, "STREAM(4 @1200 +5 fin=true)"},
      {window, "WINDOW(4 65536)"},
      {reset, "RESET(8 2)"},
      {close, "CLOSE(1 \"idle \\\"timeout\\\"\\n\\x01\\\\é\\xff\")"},
      {ackOf({{8, 10}, {3, 5}}, 250), "ACK([{8 10} {3 5}] delay=250\xC2\xB5s)"},
      {padding, "frame(0x0)"},
      {unknown, "frame(0x2a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame.String(), c.text);
}

}  // namespace
}  // namespace halvik::wire
