// The readers of named-request answers (the place answer, a full account's device list) and the
// registration helpers (the request body, the refusal codes).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "core/devices_full.h"
#include "core/place_answer.h"
#include "core/registration.h"
#include "session/reset_error.h"

namespace halvik::core {
namespace {

TEST(PlaceAnswer, ReadsCurrentAndHomeWithoutRegardToCase) {
  struct tc {
    const char* answer;
    const char* current;
    const char* home;
    bool noV6;
  };
  const tc cases[] = {
      {R"({"Current":"de","Home":"de","Places":["de","nl"]})", "de", "de", false},
      {R"({"Current":"nl","Home":"de"})", "nl", "de", true},
      {R"({"current":"nl","HOME":"nl"})", "nl", "nl", false},
      {R"( {"Current":"nl"} )", "nl", "", true},  // no Home: differs from the exit
      {R"({})", "", "", false},
      {R"({"Current":null,"Home":"de"})", "", "de", true},
      {R"({"Current":"de","Current":"nl","Home":"de"})", "nl", "de", true},  // the last wins
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.answer);
    auto p = readPlaceAnswer(c.answer);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->Current, c.current);
    EXPECT_EQ(p->Home, c.home);
    EXPECT_EQ(p->lacksIPv6(), c.noV6);
  }
}

TEST(PlaceAnswer, RefusesMalformedAnswers) {
  for (const char* bad : {"", "nl", "[\"nl\"]", "\"nl\"", "42", R"({"Current":1,"Home":"de"})",
                          R"({"Current":"nl","Home":["de"]})", R"({"Current":"nl")", R"({"Current":"nl"} x)",
                          "{\"Current\":\"n\x01l\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(readPlaceAnswer(bad).ok());
  }
}

TEST(DevicesFull, ReadsTheDevicesInTheServersOrderAndKeepsTheAnswer) {
  const std::string answer =
      R"({"devices":[{"key":"k1","model":"Pixel","platform":"android","last":1700000000},)"
      R"({"KEY":"k2","Model":"ThinkPad","PLATFORM":"windows","Last":-5,"extra":true}],"note":"x"})";
  auto full = readDevicesFull(answer);
  ASSERT_TRUE(full.ok()) << full.error().text();
  ASSERT_EQ(full->Devices.size(), 2u);
  EXPECT_EQ(full->Devices[0].Key, "k1");
  EXPECT_EQ(full->Devices[0].Model, "Pixel");
  EXPECT_EQ(full->Devices[0].Platform, "android");
  EXPECT_EQ(full->Devices[0].Last, 1700000000);
  EXPECT_EQ(full->Devices[1].Key, "k2");
  EXPECT_EQ(full->Devices[1].Model, "ThinkPad");
  EXPECT_EQ(full->Devices[1].Platform, "windows");
  EXPECT_EQ(full->Devices[1].Last, -5);
  EXPECT_EQ(full->JSON, answer);
  EXPECT_EQ(full->text(), "devices full");

  // As an error value it stays reachable with its list.
  base::Error err = base::Make<DevicesFull>(*full);
  EXPECT_EQ(err.text(), "devices full");
  ASSERT_NE(base::As<DevicesFull>(err), nullptr);
  EXPECT_EQ(base::As<DevicesFull>(err)->Devices.size(), 2u);
}

TEST(DevicesFull, EmptyAndNullLists) {
  struct tc {
    const char* answer;
    size_t devices;
  };
  // A null entry is a device with nothing known about it, kept in its place in the list.
  for (const tc& c : {tc{R"({})", 0}, tc{R"({"devices":[]})", 0}, tc{R"({"devices":null})", 0},
                      tc{R"({"Devices":[null,{"key":"k"}]})", 2}}) {
    SCOPED_TRACE(c.answer);
    auto full = readDevicesFull(c.answer);
    ASSERT_TRUE(full.ok()) << full.error().text();
    EXPECT_EQ(full->Devices.size(), c.devices);
  }
}

TEST(DevicesFull, RefusesMalformedAnswers) {
  struct tc {
    const char* answer;
    const char* err;  // a part of the error text
  };
  const tc cases[] = {
      {"{", "json"},
      {R"({"devices":[]} trailing)", "json"},
      {R"([{"key":"k"}])", "cannot unmarshal array into DevicesFull"},
      {R"({"devices":{"key":"k"}})", "cannot unmarshal object into DevicesFull.devices"},
      {R"({"devices":"k1"})", "cannot unmarshal string into DevicesFull.devices"},
      {R"({"devices":["k1"]})", "cannot unmarshal string into Device"},
      {R"({"devices":[{"key":7}]})", "Device.key of type string"},
      {R"({"devices":[{"last":"yesterday"}]})", "Device.last of type int64"},
      {R"({"devices":[{"last":1.5}]})", "number 1.5 into Device.last"},
      {R"({"devices":[{"last":9223372036854775808}]})", "Device.last"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.answer);
    auto full = readDevicesFull(c.answer);
    EXPECT_FALSE(full.ok());
    if (!full.ok()) {
      EXPECT_NE(full.error().text().find(c.err), std::string::npos) << full.error().text();
    }
  }
}

TEST(Registration, RefusalCodesBecomeTheirErrors) {
  struct tc {
    uint64_t code;
    const base::Error* want;  // null: the reset error comes back unchanged
  };
  const tc cases[] = {{5, &ErrNoVolume},     {6, &ErrExpired}, {7, &ErrLoggedOut},
                      {8, &ErrEmergencyUsed}, {9, &ErrOldKey},  {0, nullptr},
                      {1, nullptr},           {4, nullptr},     {10, nullptr}};
  for (const tc& c : cases) {
    SCOPED_TRACE(c.code);
    const base::Error reset = base::Make<session::ResetError>(c.code, true);
    const base::Error got = registerError(reset);
    if (c.want) {
      EXPECT_EQ(got.text(), c.want->text());
      EXPECT_TRUE(base::Is(got, *c.want));
      ASSERT_NE(base::As<session::ResetError>(got), nullptr);
      EXPECT_EQ(base::As<session::ResetError>(got)->Code, c.code);
    } else {
      EXPECT_EQ(got, reset);
    }
  }
  EXPECT_EQ(ErrNoVolume.text(), "no volume");
  EXPECT_EQ(ErrExpired.text(), "expired");
  EXPECT_EQ(ErrLoggedOut.text(), "logged out");
  EXPECT_EQ(ErrEmergencyUsed.text(), "emergency used");
  EXPECT_EQ(ErrOldKey.text(), "old key");

  const base::Error other = base::New("no session");
  EXPECT_EQ(registerError(other), other);
  EXPECT_FALSE(registerError(base::Error()));
  // A wrapped reset is still recognised.
  EXPECT_EQ(registerError(base::Errorf("register: {}", base::Make<session::ResetError>(7, true))).text(),
            "logged out");
}

TEST(Registration, BodyIsTheCredentialUnlessTheDeviceIsDescribed) {
  const std::string cred = "family:c2VjcmV0LXNlY3JldA";
  EXPECT_EQ(registrationBody(cred, "", "", ""), cred);
  EXPECT_EQ(registrationBody(cred, "", "", "old-device"), cred);  // nothing to choose with

  struct tc {
    const char* model;
    const char* platform;
    const char* replace;
  };
  for (const tc& c : {tc{"ThinkPad X1", "windows", ""}, tc{"", "windows", "a-key"}, tc{"Mac\"Book", "", ""}}) {
    SCOPED_TRACE(c.model);
    const std::string body = registrationBody(cred, c.model, c.platform, c.replace);
    auto j = base::ParseJSON(body);
    ASSERT_TRUE(j.ok()) << body;
    std::vector<std::string> keys;
    for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"choose", "model", "platform", "replace", "secret", "sub"}));
    EXPECT_EQ((*j)["sub"], "family");
    EXPECT_EQ((*j)["secret"], "c2VjcmV0LXNlY3JldA");
    EXPECT_EQ((*j)["model"], c.model);
    EXPECT_EQ((*j)["platform"], c.platform);
    EXPECT_EQ((*j)["choose"], true);
    EXPECT_EQ((*j)["replace"], c.replace);
  }
  // The secret is everything after the first colon.
  auto j = base::ParseJSON(registrationBody("a:b:c", "m", "", ""));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["sub"], "a");
  EXPECT_EQ((*j)["secret"], "b:c");
}

}  // namespace
}  // namespace halvik::core
