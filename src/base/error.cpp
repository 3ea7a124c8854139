#include "base/error.h"

#include <cstring>

#include "base/errno_text.h"

namespace halvik::base {

std::vector<Error> ErrorImpl::causes() const { return {}; }

namespace {

class TextError : public ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrapError : public ErrorImpl {
 public:
  WrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string text() const override { return text_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinError : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string text() const override {
    std::string out;
    for (size_t i = 0; i < errs_.size(); i++) {
      if (i) out += '\n';
      out += errs_[i].text();
    }
    return out;
  }
  std::vector<Error> causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

Error New(std::string text) { return Make<TextError>(std::move(text)); }

Error Wrap(std::string text, std::vector<Error> causes) {
  return Make<WrapError>(std::move(text), std::move(causes));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  return Make<JoinError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err == target) return true;
  for (const Error& c : err.causes())
    if (Is(c, target)) return true;
  return false;
}

std::string SysError::text() const {
  std::string msg = ErrnoText(code_);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return op_.empty() ? msg : op_ + ": " + msg;
}

Error Errno(int code, std::string op) { return Make<SysError>(code, std::move(op)); }

const Error ErrEOF = New("EOF");
const Error ErrUnexpectedEOF = New("unexpected EOF");
const Error ErrClosed = New("use of closed network connection");
const Error ErrDeadlineExceeded = New("i/o timeout");
const Error ErrCanceled = New("context canceled");
const Error ErrContextDeadline = New("context deadline exceeded");

}  // namespace halvik::base
