#include "password_hasher.h"

#include <memory>

#include <asio/post.hpp>

#include "account_secrets.h"

namespace orvan::internal {

PasswordHasher::PasswordHasher(asio::io_context& io, size_t threads, size_t maxWaiting)
    : io_(io), pool_(threads), maxWaiting_(maxWaiting) {}

PasswordHasher::~PasswordHasher() {
  pool_.stop();
  pool_.join();
}

bool PasswordHasher::submit(std::function<void()> work) {
  if (waiting_ >= maxWaiting_) return false;
  ++waiting_;
  asio::post(pool_, std::move(work));
  return true;
}

bool PasswordHasher::hash(std::string password, std::function<void(std::string)> done) {
  return submit([this, password = std::move(password), done = std::move(done)]() mutable {
    std::string stored = HashPassword(password);
    asio::post(io_, [this, stored = std::move(stored), done = std::move(done)]() mutable {
      --waiting_;
      done(std::move(stored));
    });
  });
}

bool PasswordHasher::verify(std::string password, std::string stored, std::function<void(bool)> done) {
  return submit([this, password = std::move(password), stored = std::move(stored), done = std::move(done)]() mutable {
    const bool matches = PasswordMatches(password, stored);
    asio::post(io_, [this, matches, done = std::move(done)]() mutable {
      --waiting_;
      done(matches);
    });
  });
}

}  // namespace orvan::internal
