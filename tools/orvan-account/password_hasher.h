// Argon2id hashing and checking off the server's thread: each costs tens of
// milliseconds and 64 MiB, so a few worker threads do it, a bounded number
// of jobs wait, and results come back on the server's thread. Live channels
// and other requests are served meanwhile.
//
// Thread contract: hash() and verify() on the server's thread (the one
// running `io`); their callbacks run there too.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace orvan::internal {

class PasswordHasher {
 public:
  PasswordHasher(asio::io_context& io, size_t threads, size_t maxWaiting);
  ~PasswordHasher();
  PasswordHasher(const PasswordHasher&) = delete;
  PasswordHasher& operator=(const PasswordHasher&) = delete;

  // False (and `done` never called) when too many jobs wait already.
  // `done` gets the stored form, empty when hashing failed (out of memory).
  bool hash(std::string password, std::function<void(std::string stored)> done);
  bool verify(std::string password, std::string stored, std::function<void(bool matches)> done);

 private:
  bool submit(std::function<void()> work);

  asio::io_context& io_;
  asio::thread_pool pool_;
  size_t maxWaiting_;
  size_t waiting_ = 0;  // touched on the server's thread only
};

}  // namespace orvan::internal
