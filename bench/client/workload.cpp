/*
 * Compiles command words into RESP request bytes once, recording where each 12-digit placeholder
 * number sits, and builds the fixed list of named tests that a comma-separated selection picks
 * from. The RequestTemplate constructor writes the array header, then each word as a bulk string
 * whose length already counts kNumberDigits bytes per placeholder. AppendTo later copies those
 * bytes and overwrites each recorded slot. SelectTests checks every requested name against
 * AllTests before picking any, so an unknown name returns nothing rather than a partial list.
 */
#include "workload.h"

#include <algorithm>
#include <cctype>

namespace quorvel::bench {

// Example: words {"GET", "key:__rand__"} give "*2\r\n$3\r\nGET\r\n$16\r\nkey:000000000000\r\n".
// The length is 16 because "key:" is 4 bytes plus 12 digits, and there is one random slot at the
// first zero.
RequestTemplate::RequestTemplate(const std::vector<std::string>& words) {
  bytes_.push_back('*');
  bytes_ += std::to_string(words.size());
  bytes_ += "\r\n";
  for (const std::string& word : words) {
    // Each placeholder turns into kNumberDigits bytes, so the length is known now.
    std::string expanded;
    std::vector<Slot> slots;
    // At each position the random placeholder is tested first, then the sequence one. A matched
    // placeholder's whole text is skipped, so its letters are never copied.
    for (size_t pos = 0; pos < word.size();) {
      const std::string_view rest = std::string_view(word).substr(pos);
      const bool random = rest.starts_with(kRandomPlaceholder);
      if (random || rest.starts_with(kSequencePlaceholder)) {
        // The offset is relative to the expanded word for now. The sequence flag is true only for
        // __seq__.
        slots.push_back({expanded.size(), !random});
        expanded.append(kNumberDigits, '0');
        pos += random ? kRandomPlaceholder.size() : kSequencePlaceholder.size();
      } else {
        expanded += word[pos++];
      }
    }
    bytes_ += '$';
    bytes_ += std::to_string(expanded.size());
    bytes_ += "\r\n";
    // Slots are rebased onto bytes_ only after the "$len\r\n" header is written, because only then
    // is the word's start in bytes_ known.
    for (Slot slot : slots) slots_.push_back({bytes_.size() + slot.offset, slot.sequence});
    bytes_ += expanded;
    bytes_ += "\r\n";
  }
}

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// LRANGE 0 99 reads the first hundred of a list this long.
constexpr size_t kLRangeListLength = 1000;

// Every test shares one value of valueBytes 'x' bytes. The MSET request holds ten pairs, each key
// with its own random slot, so one MSET writes ten random keys.
std::vector<Test> AllTests(size_t valueBytes) {
  const std::string value(valueBytes, 'x');
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 10; ++i) {
    mset.push_back("key:__rand__");
    mset.push_back(value);
  }
  std::vector<Test> tests;
  // listElements defaults to 0. Only lrange_100 passes a list length to prefill.
  auto add = [&](std::string name, std::vector<std::string> words, size_t listElements = 0) {
    tests.push_back({std::move(name), RequestTemplate(words), listElements});
  };
  add("ping", {"PING"});
  add("set", {"SET", "key:__rand__", value});
  add("get", {"GET", "key:__rand__"});
  add("incr", {"INCR", "counter:__rand__"});
  add("lpush", {"LPUSH", "mylist", value});
  add("rpush", {"RPUSH", "mylist", value});
  add("lpop", {"LPOP", "mylist"});
  add("rpop", {"RPOP", "mylist"});
  add("sadd", {"SADD", "myset", "element:__rand__"});
  add("spop", {"SPOP", "myset"});
  add("hset", {"HSET", "myhash", "element:__rand__", value});
  // The score and the member are separate random slots, so each gets its own random() call.
  add("zadd", {"ZADD", "myzset", "__rand__", "element:__rand__"});
  add("mset", std::move(mset));
  add("lrange_100", {"LRANGE", "mylist", "0", "99"}, kLRangeListLength);
  return tests;
}

}  // namespace

std::optional<std::vector<Test>> SelectTests(std::string_view selection, size_t valueBytes,
                                             std::string* unknown) {
  std::vector<Test> all = AllTests(valueBytes);
  std::vector<std::string> wanted;
  // The loop uses <= so the text after the last comma, or the whole string when there is none, is
  // still read. An empty selection yields one empty name, which is skipped, so wanted stays empty
  // and every test is picked.
  for (size_t pos = 0; pos <= selection.size();) {
    size_t comma = selection.find(',', pos);
    if (comma == std::string_view::npos) comma = selection.size();
    std::string name = Lower(selection.substr(pos, comma - pos));
    // Whitespace is removed anywhere in the name, not only at its ends, so " s e t " matches
    // "set".
    std::erase_if(name, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (!name.empty()) {
      if (std::none_of(all.begin(), all.end(), [&](const Test& t) { return t.name == name; })) {
        if (unknown) *unknown = name;
        return std::nullopt;
      }
      wanted.push_back(name);
    }
    pos = comma + 1;
  }
  std::vector<Test> picked;
  // Output follows AllTests' order, not the selection's. A name repeated in the selection still
  // picks its test once. Names are upper-cased only after matching, for printing.
  for (Test& test : all) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), test.name) != wanted.end()) {
      test.name = Upper(test.name);
      picked.push_back(std::move(test));
    }
  }
  return picked;
}

// words must be non-empty because front() is read. The first word, upper-cased, becomes the
// printed name.
Test CustomTest(const std::vector<std::string>& words) {
  return {Upper(words.front()), RequestTemplate(words), 0};
}

}  // namespace quorvel::bench
