// Timestamp text: seconds_of must accept only text of the fixed shape, give back what
// timestamp_of wrote for every real date, and timestamp_of must cope with any number of seconds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agents/mailbox/record_text.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using lanternfold::fuzzing::require;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int number_at(std::string_view text, std::size_t at, std::size_t digits) {
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// "YYYY-MM-DDTHH:MM:SSZ" naming a day that exists and a second below 60, in the years that
// timestamp_of writes with four digits.
bool is_real_timestamp(std::string_view text) {
  if (text.size() != 20) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(text[i]) : text[i] != kShape[i]) return false;
  }
  int year = number_at(text, 0, 4);
  int month = number_at(text, 5, 2);
  int day = number_at(text, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1000 || month < 1 || month > 12 || day < 1) return false;
  int last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  return day <= last && number_at(text, 11, 2) <= 23 && number_at(text, 14, 2) <= 59 &&
         number_at(text, 17, 2) <= 59;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::int64_t> seconds = lanternfold::agents::seconds_of(text);
  if (seconds) {
    require(text.size() == 20, "accepted timestamp text has 20 characters");
    require(text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[19] == 'Z',
            "accepted timestamp text has the fixed punctuation");
    require(*seconds != -1, "-1 is never a time");
    // Whatever was accepted, written again and read again, stays the same moment.
    std::string written = lanternfold::agents::timestamp_of(*seconds);
    if (is_real_timestamp(written)) {
      require(lanternfold::agents::seconds_of(written) == seconds,
              "a written timestamp reads back as the same seconds");
    }
  }
  if (is_real_timestamp(text)) {
    require(seconds.has_value() || text == "1969-12-31T23:59:59Z",
            "every real date and time is accepted");
    if (seconds) {
      require(lanternfold::agents::timestamp_of(*seconds) == text,
              "a real timestamp round-trips through timestamp_of");
    }
  }
  if (size >= sizeof(std::int64_t)) {
    // Any file time can reach timestamp_of; it must neither crash nor overrun its buffer.
    std::int64_t any = 0;
    std::memcpy(&any, data, sizeof any);
    std::string written = lanternfold::agents::timestamp_of(any);
    require(written.size() < 32, "timestamp text fits its buffer");
    if (is_real_timestamp(written) && any != -1) {
      require(lanternfold::agents::seconds_of(written) == any,
              "seconds in the four-digit years round-trip through the text");
    }
  }
  return 0;
}
