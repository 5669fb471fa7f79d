// A small real cover for the account server's tests, and covers made from it.
#pragma once

#include <cstddef>
#include <string>

namespace orvan::test {

// A 24 x 16 baseline JPEG (4:2:0) as a host uploads it, base64.
inline constexpr char kTestCoverBase64[] =
    "/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgQEBMQExYWFhYWFhoYGhsbGxoaGhobGxsdHR0iIiId"
    "HR0bGx0dICAiIiUmJSMjIiMmJigoKDAwLi44ODpFRVP/xAB4AAADAQEAAAAAAAAAAAAAAAAGBQcECAEBAQEAAAAAAAAAAAAAAAAA"
    "AwQFEAABAwMDAwEJAQAAAAAAAAABEQMCEgAEITEFUXEyIkWRooLD01VhFRQRAAIBAgUEAwEAAAAAAAAAAAIBAxEEQQAxExIhcSKR"
    "YaEkBf/AABEIABAAGAMBIgACEQADEQD/2gAMAwEAAhEDEQA/ABDhmR/ifeXUOUAdPBT3IKdl62X8B7T+X6t5OJx2I4DsBktyJnWU"
    "pUaQCJX+h77YYERht5smiMouJVGG7fnvTX1O4G1pLLFdfzLm2h6ykUWokAtqaNushpBosS7ZGaYoYziuGXPek26CyW3siIrkCYpV"
    "r0r845a8ZmTa5MMJVF5YBZH0UtFxQNRrShGm6rpdlvnPCcfOZDKjjuSk0TIsgSMvU1JvUiKjyXxumf2Mz8ZkfH9m5Y4ZIAEJKVSW"
    "hCSp3FtfedsLIiht3GMa/PBz8wHzUYptpkveOuf/2Q==";

// `jpeg` grown to exactly `size` bytes by a comment segment after its start
// marker: still a whole JPEG. `size` is at most jpeg.size() + 65537.
inline std::string JpegPaddedTo(const std::string& jpeg, size_t size) {
  const size_t segment = size - jpeg.size();  // marker, length and payload
  const size_t length = segment - 2;
  std::string comment = {'\xff', '\xfe', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
  comment.append(length - 2, 'x');
  return jpeg.substr(0, 2) + comment + jpeg.substr(2);
}

}  // namespace orvan::test
