/*
 * A progress template is parsed once into literal and placeholder parts, and render turns one
 * state snapshot into one line. ProgressBar drives that rendering: ticks advance an atomic counter
 * without locking, while the drawing thread, finish_with_message and the destructor each hold
 * draw_mutex_ while drawing, so lines never interleave. stop_drawing joins the thread before any
 * final line is written, which is why both finishing paths call it first.
 */
#include "common/progress_bar.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <iostream>
#include <utility>

#include <fmt/format.h>

namespace common {
namespace {

using namespace std::chrono_literals;

// The bar length used when a bar placeholder gives no width, or a width of 0.
constexpr std::size_t DEFAULT_BAR_WIDTH = 20;
// Cycled by spinner_frame modulo their count, one frame per redraw.
constexpr std::array<std::string_view, 8> SPINNER_FRAMES = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
// Replaces the spinner on the finished line and is one cell wide like each frame, so the rest of
// the line does not shift.
constexpr std::string_view SPINNER_FINISHED = " ";

// Maps a style word to its SGR digit; parse_style prefixes a colour's digit with 3 for the
// foreground or 4 for the background.
struct StyleName {
  std::string_view name;
  std::string_view sgr;
};

constexpr StyleName COLOURS[] = {{"black", "0"}, {"red", "1"},     {"green", "2"}, {"yellow", "3"},
                                 {"blue", "4"},  {"magenta", "5"}, {"cyan", "6"},  {"white", "7"}};
constexpr StyleName ATTRIBUTES[] = {{"bold", "1"},       {"dim", "2"},   {"italic", "3"},
                                    {"underlined", "4"}, {"blink", "5"}, {"reverse", "7"},
                                    {"hidden", "8"}};

// UTF-8 continuation bytes have the form 10xxxxxx, and every other byte starts a character.
bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The number of characters (code points) of UTF-8 text; each is drawn one cell wide.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    count += is_continuation_byte(c) ? 0 : 1;
  return count;
}

// Splits UTF-8 text into its characters.
std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> chars;
  for (const char c : text) {
    // A stray continuation byte at the very start becomes a character of its own rather than being
    // dropped.
    if (is_continuation_byte(c) && !chars.empty()) {
      chars.back() += c;
    } else {
      chars.emplace_back(1, c);
    }
  }
  return chars;
}

// "cyan", "bold.on_blue" → SGR parameters such as "36" or "1;44".
std::expected<std::string, TemplateError> parse_style(std::string_view dotted,
                                                      std::string_view placeholder) {
  std::string sgr;
  while (true) {
    // Each dot-separated word is resolved on its own, and the codes are joined with ';':
    // "bold.on_blue" gives "1", then "44", then "1;44".
    const auto dot = dotted.find('.');
    const std::string_view name = dotted.substr(0, dot);
    std::string code;
    const bool background = name.starts_with("on_");
    const std::string_view colour = background ? name.substr(3) : name;
    for (const auto& entry : COLOURS) {
      // "cyan" gives "36" and "on_blue" gives "44".
      if (entry.name == colour) code = fmt::format("{}{}", background ? 4 : 3, entry.sgr);
    }
    for (const auto& entry : ATTRIBUTES) {
      // Attributes never take the on_ prefix, so "on_bold" matches nothing and is refused.
      if (!background && entry.name == name) code = entry.sgr;
    }
    // An empty word, as in "bold..red" or a trailing dot, also finds no code and fails here.
    if (code.empty()) {
      return std::unexpected(TemplateError{
          fmt::format("unknown style '{}' in placeholder '{{{}}}'", name, placeholder)});
    }
    if (!sgr.empty()) sgr += ';';
    sgr += code;
    if (dot == std::string_view::npos) return sgr;
    dotted.remove_prefix(dot + 1);
  }
}

std::string precise_duration(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // Hours are not wrapped at 24: 90061 s gives "25:01:01".
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// The largest whole unit: "42s", "3m", "2h", "5d".
std::string human_duration(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  // Each unit truncates: 119 s gives "1m" and 7199 s gives "1h".
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
  return fmt::format("{}d", seconds / 86400);
}

std::chrono::nanoseconds eta(const ProgressState& state) {
  // There is no estimate before the first tick, at or past the end, or once finished; the 0 then
  // renders as "0s" or "00:00:00".
  if (state.finished || state.position == 0 || state.position >= state.length) return 0ns;
  // Assumes a constant rate, elapsed × (length − position) / position: 25 of 100 after 10 s gives
  // 75/25 = 3, so 30 s.
  const double remaining =
      static_cast<double>(state.length - state.position) / static_cast<double>(state.position);
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(state.elapsed.count()) * remaining));
}

// One piece of the line with the SGR parameters to wrap it in. The style view points into a
// placeholder of parts_, so a Segment lives only for one render call.
struct Segment {
  std::string text;
  std::string_view style;
};

// An align of 0, 1 or 2 follows Align's Left, Center and Right. Centring puts the odd cell after
// the text: "ab" in a width of 5 gets one space before and two after.
std::string pad(std::string text, std::size_t width, int align) {
  const std::size_t count = char_count(text);
  // Text already as wide as the width, or wider, is returned whole; only the cut in render
  // shortens it.
  if (count >= width) return text;
  const std::size_t fill = width - count;
  const std::size_t before = align == 0 ? 0 : align == 1 ? fill / 2 : fill;
  return std::string(before, ' ') + text + std::string(fill - before, ' ');
}

}  // namespace

std::expected<ProgressStyle, TemplateError> ProgressStyle::create(std::string_view text,
                                                                  std::string_view progress_chars) {
  ProgressStyle style;
  // Split by character, so a multi-byte character counts as one bar cell.
  style.progress_chars_ = split_chars(progress_chars);
  // Fewer than two would leave no distinct filled and empty characters.
  if (style.progress_chars_.size() < 2) {
    return std::unexpected(TemplateError{"at least 2 progress characters are required"});
  }

  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Doubled braces pair greedily from the left, so "{{{" is a literal brace followed by the
    // opening of a placeholder.
    const bool doubled = i + 1 < text.size() && text[i + 1] == c;
    if ((c == '{' || c == '}') && doubled) {
      literal += c;
      i += 2;
      continue;
    }
    if (c == '}') {
      return std::unexpected(TemplateError{fmt::format("unmatched '}}' at byte {}", i)});
    }
    if (c != '{') {
      literal += c;
      ++i;
      continue;
    }
    // The body runs to the first '}', so a placeholder body can never contain a closing brace.
    const auto close = text.find('}', i + 1);
    if (close == std::string_view::npos) {
      return std::unexpected(TemplateError{fmt::format("unclosed placeholder at byte {}", i)});
    }
    auto placeholder = parse_placeholder(text.substr(i + 1, close - i - 1));
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    // Pending literal text is flushed before each placeholder, so parts_ keeps the template's
    // order and never holds an empty literal.
    if (!literal.empty()) style.parts_.emplace_back(std::exchange(literal, {}));
    style.parts_.emplace_back(*placeholder);
    i = close + 1;
  }
  if (!literal.empty()) style.parts_.emplace_back(std::move(literal));
  return style;
}

std::expected<ProgressStyle::Placeholder, TemplateError> ProgressStyle::parse_placeholder(
    std::string_view body) {
  static constexpr std::pair<std::string_view, Key> KEYS[] = {
      {"spinner", Key::Spinner},
      {"elapsed_precise", Key::ElapsedPrecise},
      {"elapsed", Key::Elapsed},
      {"bar", Key::Bar},
      {"pos", Key::Pos},
      {"len", Key::Len},
      {"percent", Key::Percent},
      {"eta", Key::Eta},
      {"eta_precise", Key::EtaPrecise},
      {"msg", Key::Msg}};
  const auto fail = [body](std::string_view what) {
    return std::unexpected(TemplateError{fmt::format("{} in placeholder '{{{}}}'", what, body)});
  };

  const auto colon = body.find(':');
  const std::string_view name = body.substr(0, colon);
  Placeholder placeholder;
  bool known = false;
  for (const auto& [key_name, key] : KEYS) {
    if (key_name == name) placeholder.key = key, known = true;
  }
  if (!known) return fail(fmt::format("unknown key '{}'", name));
  if (colon == std::string_view::npos) {
    // A bare "{bar}" gets the default width; other keys keep width 0, which pad leaves unpadded.
    if (placeholder.key == Key::Bar) placeholder.width = DEFAULT_BAR_WIDTH;
    return placeholder;
  }

  std::string_view spec = body.substr(colon + 1);
  // The spec is consumed left to right as an optional align, optional digits, then an optional '.'
  // and styles: "40.cyan/blue" gives width 40, style "36" and alternate "34".
  if (!spec.empty() && (spec.front() == '<' || spec.front() == '^' || spec.front() == '>')) {
    placeholder.align = spec.front() == '<'   ? Align::Left
                        : spec.front() == '^' ? Align::Center
                                              : Align::Right;
    spec.remove_prefix(1);
  }
  while (!spec.empty() && spec.front() >= '0' && spec.front() <= '9') {
    placeholder.width = placeholder.width * 10 + static_cast<std::size_t>(spec.front() - '0');
    // Checked after each digit, so a long run of digits is refused before it can overflow: "2000"
    // fails once it reaches 2000.
    if (placeholder.width > MAX_WIDTH) return fail(fmt::format("width above {}", MAX_WIDTH));
    spec.remove_prefix(1);
  }
  // An explicit width of 0 on the bar also falls back to the default, since 0 means none given.
  if (placeholder.key == Key::Bar && placeholder.width == 0) placeholder.width = DEFAULT_BAR_WIDTH;
  if (spec.empty()) return placeholder;
  // Anything after the width other than a dot, such as "40x", is refused.
  if (spec.front() != '.') return fail(fmt::format("unexpected '{}'", spec));
  spec.remove_prefix(1);

  const auto slash = spec.find('/');
  // Errors name the whole body, so the message shows the full placeholder.
  auto style = parse_style(spec.substr(0, slash), body);
  if (!style) return std::unexpected(std::move(style.error()));
  placeholder.style = std::move(*style);
  if (slash != std::string_view::npos) {
    // Only the bar has a second, empty part to colour.
    if (placeholder.key != Key::Bar) return fail("an alternate style outside the bar");
    auto alternate = parse_style(spec.substr(slash + 1), body);
    if (!alternate) return std::unexpected(std::move(alternate.error()));
    placeholder.alternate_style = std::move(*alternate);
  }
  return placeholder;
}

std::string ProgressStyle::render(const ProgressState& state, bool colour,
                                  std::size_t max_width) const {
  // Each part first becomes a segment of text with its style, and the segments are then joined
  // under the width limit. The bar adds two segments, so its filled and empty parts can take
  // different styles.
  std::vector<Segment> segments;
  for (const auto& part : parts_) {
    if (const auto* literal = std::get_if<std::string>(&part)) {
      segments.push_back({*literal, {}});
      continue;
    }
    const auto& p = std::get<Placeholder>(part);
    std::string text;
    switch (p.key) {
      case Key::Spinner:
        text = state.finished ? SPINNER_FINISHED
                              : SPINNER_FRAMES[state.spinner_frame % SPINNER_FRAMES.size()];
        break;
      case Key::ElapsedPrecise:
        text = precise_duration(state.elapsed);
        break;
      case Key::Elapsed:
        text = human_duration(state.elapsed);
        break;
      case Key::Pos:
        text = fmt::format("{}", state.position);
        break;
      case Key::Len:
        text = fmt::format("{}", state.length);
        break;
      case Key::Percent:
        // The position is clamped to the length, and an empty length counts as complete: 30 of 40
        // gives 75, 50 of 40 gives 100, and 0 of 0 gives 100.
        text = fmt::format("{}", state.length == 0
                                     ? 100
                                     : std::min(state.position, state.length) * 100 / state.length);
        break;
      case Key::Eta:
        text = human_duration(eta(state));
        break;
      case Key::EtaPrecise:
        text = precise_duration(eta(state));
        break;
      case Key::Msg:
        text = std::string(state.message);
        break;
      case Key::Bar: {
        const std::size_t width = p.width;
        const std::uint64_t length = state.length;
        const std::uint64_t position = std::min(state.position, length);
        // Whole cells filled, and the fraction of the next one in units of 1/length.
        // Split so that position × width cannot overflow for any realistic length.
        std::uint64_t filled = width;
        std::uint64_t fraction = 0;
        // A zero length skips the division and leaves the bar fully filled.
        if (length != 0) {
          // Equals position × width / length: with position 7, length 10 and width 4, 0 × 4 +
          // 28/10 = 2 cells are filled, and the fraction 28 % 10 = 8 means eight tenths of the
          // next cell.
          filled = position / length * width + position % length * width / length;
          fraction = position % length * width % length;
        }
        // There is no head on an empty or a full bar; otherwise the head takes the cell after the
        // filled ones, so the filled cells, the head and the rest always add up to width.
        const bool head = position > 0 && filled < width;
        std::string done;
        for (std::uint64_t i = 0; i < filled; ++i)
          done += progress_chars_.front();
        if (head) {
          // The head characters, from the most to the least advanced.
          const std::size_t heads = progress_chars_.size() - 2;
          // With only two characters there are no heads, and index 0 draws the filled character in
          // the head's place.
          std::size_t index = 0;
          if (heads == 1) {
            index = 1;
          } else if (heads > 1) {
            // Less of the next cell done picks a later, less advanced head: with 3 heads and a
            // fraction of 8 tenths, 3 − 24/10 = 1 selects the first head, and a fraction of 0
            // selects index 3, the last. Because fraction < length, the index never drops below 1.
            index = heads - static_cast<std::size_t>(fraction * heads / length);
          }
          done += progress_chars_[index];
        }
        std::string rest;
        for (std::uint64_t i = filled + (head ? 1 : 0); i < width; ++i) {
          rest += progress_chars_.back();
        }
        segments.push_back({std::move(done), p.style});
        segments.push_back({std::move(rest), p.alternate_style});
        continue;
      }
    }
    // Every placeholder other than the bar is padded to its width here and styled as one segment.
    segments.push_back({pad(std::move(text), p.width, static_cast<int>(p.align)), p.style});
  }

  std::string line;
  std::size_t room = max_width;
  for (auto& segment : segments) {
    // Once the width is used up, every later segment is dropped.
    if (room == 0) break;
    std::size_t count = char_count(segment.text);
    if (count > room) {
      std::size_t cut = 0;
      // Finds the byte where character room + 1 starts, so a multi-byte character is never split:
      // with room 2, "aéb" is cut to "aé".
      for (std::size_t kept = 0; cut < segment.text.size(); ++cut) {
        if (!is_continuation_byte(segment.text[cut]) && kept++ == room) break;
      }
      segment.text.resize(cut);
      count = room;
    }
    room -= count;
    // Empty pieces, such as the rest of a full bar, emit no colour codes.
    if (segment.text.empty()) continue;
    if (colour && !segment.style.empty()) {
      // Each styled segment ends with a reset, so no style leaks into the next segment or past the
      // line.
      line += fmt::format("\x1b[{}m{}\x1b[0m", segment.style, segment.text);
    } else {
      line += segment.text;
    }
  }
  return line;
}

// Only a standard error that is a terminal gets a drawing thread; otherwise -1 keeps the bar
// silent until it is finished.
ProgressBar::ProgressBar(std::uint64_t length, ProgressStyle style)
    : ProgressBar(length, std::move(style), std::cerr,
                  ::isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1) {}

ProgressBar::ProgressBar(std::uint64_t length, ProgressStyle style, std::ostream& stream,
                         int terminal_fd)
    : length_(length),
      style_(std::move(style)),
      stream_(stream),
      terminal_fd_(terminal_fd),
      terminal_(terminal_fd >= 0),
      start_(std::chrono::steady_clock::now()) {
  // Without a terminal no thread runs, and stop_drawing then returns at once because drawer_ is
  // not joinable.
  if (terminal_) drawer_ = std::jthread([this](std::stop_token stop) { draw_until_stopped(stop); });
}

ProgressBar::~ProgressBar() {
  // Joined before locking: the drawing thread needs draw_mutex_ to return from its wait, so
  // holding the lock during the join would deadlock.
  stop_drawing();
  std::lock_guard lock(draw_mutex_);
  // Redraws an unfinished line once more with a line feed, so later output starts on a fresh line;
  // a bar never drawn writes nothing.
  if (!done_ && drawn_) draw("", false, true);
}

void ProgressBar::finish_with_message(std::string message) {
  stop_drawing();
  // Set before drawing, so the final line shows a full bar and 100 percent whatever the ticks
  // reached.
  position_.store(length_, std::memory_order_relaxed);
  std::lock_guard lock(draw_mutex_);
  // A second finish trips this assertion in debug builds.
  assert(!done_);
  draw(message, true, true);
  // Marks the line as ended, so the destructor does not draw it again.
  done_ = true;
}

void ProgressBar::draw_until_stopped(std::stop_token stop) {
  std::unique_lock lock(draw_mutex_);
  // The predicate is never true, so wait_for returns false both on a timeout and on a stop
  // request; the stop check then tells the two apart. Each wait releases draw_mutex_ for one
  // interval, letting the finishing paths take it.
  while (!wake_.wait_for(lock, stop, REDRAW_INTERVAL, [] { return false; }) &&
         !stop.stop_requested()) {
    // Nothing is drawn before the work starts, so that lines printed before the
    // first tick stay clear of the bar.
    if (position() == 0) continue;
    // The spinner advances only on redraws after work has started, one frame per interval.
    ++spinner_frame_;
    draw("", false, false);
  }
}

void ProgressBar::stop_drawing() {
  if (!drawer_.joinable()) return;
  drawer_.request_stop();
  drawer_.join();
}

void ProgressBar::draw(std::string_view message, bool finished, bool last) {
  // A snapshot: the position is read once, so the bar, the count and the percentage on one line
  // agree even while other threads tick.
  const ProgressState state{
      .position = position(),
      .length = length_,
      .elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start_),
      .spinner_frame = spinner_frame_,
      .finished = finished,
      .message = message,
  };
  std::string out;
  if (terminal_) {
    // When the width cannot be queried, or reports 0 columns, the line is not cut.
    std::size_t width = std::numeric_limits<std::size_t>::max();
    winsize size{};
    if (::ioctl(terminal_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
    // Return to the line's start, draw, and clear what a longer earlier line left.
    out = fmt::format("\r{}\x1b[K", style_.render(state, true, width));
  } else {
    // Off a terminal the line is plain and uncut, and only finish_with_message reaches this
    // branch.
    out = style_.render(state, false);
  }
  if (last) out += '\n';
  stream_.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Flushed on each draw, so the line appears at once even on a buffered stream.
  stream_.flush();
  // Tells the destructor there is a line to end.
  drawn_ = true;
}

}  // namespace common
