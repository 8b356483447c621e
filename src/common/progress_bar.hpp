// A terminal progress bar on a stream: a template of literal text and placeholders
// such as "{spinner:.green} [{bar:40.cyan/blue}] {pos}/{len} {msg}", ticked from any
// thread and finished with a message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <limits>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace common {

// The bar the programs draw: a green spinner, the elapsed time, a 40-character bar
// (cyan filled part, blue rest), position/length, the time remaining and the
// message; '#' filled, '>' the head, '-' empty. Defined here once; a test parses it.
inline constexpr std::string_view PROGRESS_TEMPLATE =
    "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta}) {msg}";
inline constexpr std::string_view PROGRESS_CHARS = "#>-";

// Why a template or a set of progress characters was refused.
struct TemplateError {
  std::string message;
};

// What one line is drawn from.
struct ProgressState {
  std::uint64_t position = 0;
  std::uint64_t length = 0;
  std::chrono::nanoseconds elapsed{0};
  std::uint64_t spinner_frame = 0;
  bool finished = false;
  std::string_view message{};
};

// A parsed template with its progress characters.
//
// Placeholders are "{key}" or "{key:spec}"; "{{" and "}}" are literal braces. Keys:
// spinner, elapsed_precise (hh:mm:ss), elapsed, bar, pos, len, percent, eta,
// eta_precise, msg. The format is [align][width][.style[/alternate style]], align one
// of '<', '^', '>'; for the bar the width is its length (default 20) and the
// alternate style colours its empty part. A style is dot-separated: a colour
// (black, red, green, yellow, blue, magenta, cyan, white), "on_" and a colour for
// the background, or bold, dim, italic, underlined, blink, reverse, hidden.
class ProgressStyle {
 public:
  static constexpr std::size_t MAX_WIDTH = 1024;

  // `progress_chars` holds the filled, head (one or more) and empty characters of
  // the bar, at least two in all → the style or why it was refused.
  [[nodiscard]] static std::expected<ProgressStyle, TemplateError> create(
      std::string_view template_text, std::string_view progress_chars);

  // The line for `state`, with ANSI colours when `colour` is set, cut to at most
  // `max_width` visible characters.
  std::string render(const ProgressState& state, bool colour,
                     std::size_t max_width = std::numeric_limits<std::size_t>::max()) const;

 private:
  enum class Key { Spinner, ElapsedPrecise, Elapsed, Bar, Pos, Len, Percent, Eta, EtaPrecise, Msg };
  enum class Align { Left, Center, Right };
  struct Placeholder {
    Key key = Key::Msg;
    Align align = Align::Left;
    std::size_t width = 0;  // 0: none given
    std::string style;      // SGR parameters, e.g. "36" or "1;32"; empty for none
    std::string alternate_style;
  };
  using Part = std::variant<std::string, Placeholder>;

  ProgressStyle() = default;
  [[nodiscard]] static std::expected<Placeholder, TemplateError> parse_placeholder(
      std::string_view body);

  std::vector<Part> parts_;
  std::vector<std::string> progress_chars_;  // one UTF-8 character each
};

// A progress bar of a fixed length. On a terminal a drawing thread redraws the
// line about ten times a second once the first tick has arrived; elsewhere nothing
// is drawn until `finish_with_message`, which writes the final line once, plain.
class ProgressBar {
 public:
  static constexpr std::chrono::milliseconds REDRAW_INTERVAL{100};

  // Draws on standard error; animated and coloured only when it is a terminal.
  ProgressBar(std::uint64_t length, ProgressStyle style);
  // Draws on `stream`. `terminal_fd` is the terminal behind it (its width cuts the
  // line), which makes the bar animated and coloured; -1 for none.
  ProgressBar(std::uint64_t length, ProgressStyle style, std::ostream& stream, int terminal_fd);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // A bar left unfinished keeps its last line on a terminal.
  ~ProgressBar();

  // Advances by `count`; safe from any thread, one relaxed atomic addition.
  void tick(std::uint64_t count = 1) noexcept {
    position_.fetch_add(count, std::memory_order_relaxed);
  }
  std::uint64_t position() const noexcept { return position_.load(std::memory_order_relaxed); }
  std::uint64_t length() const noexcept { return length_; }

  // Sets the position to the length and leaves the final line with `message`.
  void finish_with_message(std::string message);

 private:
  void draw_until_stopped(std::stop_token stop);
  void stop_drawing();
  // Writes the line for the current state; `last` ends it with a line feed.
  void draw(std::string_view message, bool finished, bool last);

  const std::uint64_t length_;
  const ProgressStyle style_;
  std::ostream& stream_;
  const int terminal_fd_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> position_{0};

  std::mutex draw_mutex_;
  std::condition_variable_any wake_;
  std::uint64_t spinner_frame_ = 0;
  bool drawn_ = false;
  bool done_ = false;
  std::jthread drawer_;  // last: it starts once everything above is ready
};

}  // namespace common
