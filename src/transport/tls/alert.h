// TLS alerts and the errors that carry them.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace halvik::tls {

enum class Alert : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  RecordOverflow = 22,
  HandshakeFailure = 40,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  DecodeError = 50,
  DecryptError = 51,
  ProtocolVersion = 70,
  InternalError = 80,
  MissingExtension = 109,
  UnsupportedExtension = 110,
};

// The alert's name as RFC 8446 writes it ("alert 123" for unknown codes).
std::string AlertName(uint8_t code);

// A failure that this side detected; the connection sends `alert` to the peer before it fails.
class LocalAlertError : public base::ErrorImpl {
 public:
  LocalAlertError(Alert alert, std::string text, base::Error cause = {})
      : alert_(alert), text_(std::move(text)), cause_(std::move(cause)) {}
  Alert alert() const { return alert_; }
  std::string text() const override { return text_; }
  std::vector<base::Error> causes() const override {
    return cause_ ? std::vector<base::Error>{cause_} : std::vector<base::Error>{};
  }

 private:
  Alert alert_;
  std::string text_;
  base::Error cause_;
};

// A fatal alert that the peer sent.
class PeerAlertError : public base::ErrorImpl {
 public:
  explicit PeerAlertError(uint8_t code) : code_(code) {}
  uint8_t code() const { return code_; }
  std::string text() const override { return "tls: peer sent alert: " + AlertName(code_); }

 private:
  uint8_t code_;
};

// "tls: <what>" with the alert to send.
base::Error Fail(Alert alert, const std::string& what, base::Error cause = {});

}  // namespace halvik::tls
