// A fixed-size buffer for a secret or a key, in libsodium's guarded memory:
// kept out of swap where the system allows it, fenced by guard pages, and
// wiped when it is freed. Moving hands the buffer over; nothing copies it.
#pragma once

#include <cstddef>
#include <string>

class SecretBytes {
  public:
    SecretBytes() = default;
    // size bytes of zeros; empty() when the memory could not be had.
    explicit SecretBytes(size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
    size_t size() const { return length; }
    bool empty() const { return length == 0; }
    // Frees (and so wipes) the buffer now.
    void reset();
    // Constant-time comparison of two buffers of the same size.
    bool sameAs(const SecretBytes& other) const;

  private:
    unsigned char* bytes = nullptr;
    size_t length = 0;
};
