#include "agent_setup/saved_choice.hpp"

#include "platform/atomic_file.hpp"
#include "platform/read_file.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace orvane {

namespace {

using Json = nlohmann::json;

// Reads the document as a stream of events, so that a repeated "agent" member is seen (a parsed object would
// keep only one of them) and the other members are skipped without being stored.
class SavedChoiceReader final : public nlohmann::json_sax<Json> {
 public:
  std::optional<AgentKind> result() const {
    if (!is_object_ || invalid_ || agent_members_ != 1) return std::nullopt;
    return kind_;
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }
  bool string(string_t& value) override {
    if (at_top() && awaiting_agent_) kind_ = parse_agent_kind(value);
    if (depth_ == 0) invalid_ = true;
    awaiting_agent_ = false;
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) is_object_ = true;
    return open();
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (at_top()) {
      awaiting_agent_ = name == "agent";
      if (awaiting_agent_) ++agent_members_;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    invalid_ = true;
    return false;
  }

 private:
  // A member of the top-level object, as opposed to something nested inside one of its values.
  bool at_top() const { return depth_ == 1; }

  bool scalar() {
    // An "agent" that is not a string, or a document that is not an object, is no choice.
    if ((at_top() && awaiting_agent_) || depth_ == 0) invalid_ = true;
    awaiting_agent_ = false;
    return true;
  }
  bool open() {
    if (at_top() && awaiting_agent_) invalid_ = true;
    awaiting_agent_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool is_object_ = false;
  bool invalid_ = false;
  bool awaiting_agent_ = false;
  int agent_members_ = 0;
  std::optional<AgentKind> kind_;
};

std::filesystem::path saved_choice_path(const std::filesystem::path& data_directory) {
  return data_directory / kSavedChoiceFileName;
}

}  // namespace

std::optional<AgentKind> parse_saved_choice(std::string_view text) {
  // The JSON reader would skip a byte order mark and stop at a zero byte as if the text ended there; a saved
  // choice is plain JSON with neither.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  SavedChoiceReader reader;
  if (!Json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  return reader.result();
}

std::string saved_choice_text(AgentKind kind) {
  return std::string(R"({"agent":")") + std::string(agent_id(kind)) + "\"}";
}

std::optional<AgentKind> read_saved_choice(const std::filesystem::path& data_directory) {
  // A saved choice is a few bytes; anything that is not a small regular file is no choice.
  auto text = read_regular_file(saved_choice_path(data_directory), kSmallFileLimit);
  if (!text) return std::nullopt;
  return parse_saved_choice(*text);
}

Result<void> write_saved_choice(const std::filesystem::path& data_directory, AgentKind kind) {
  return replace_file_atomically(saved_choice_path(data_directory), saved_choice_text(kind));
}

void delete_saved_choice(const std::filesystem::path& data_directory) {
  std::error_code ignored;
  std::filesystem::remove(saved_choice_path(data_directory), ignored);
}

}  // namespace orvane
