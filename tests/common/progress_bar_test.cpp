// The progress bar: the converter's template rendered at known states, refused
// templates, and what reaches the stream with and without a terminal.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/progress_bar.hpp"

namespace {

using namespace std::chrono_literals;
using common::ProgressState;
using common::ProgressStyle;

// The programs' own bar, which must parse.
ProgressStyle converter_style() {
  // A template the style cannot parse fails the test that asked for it, and also reports the
  // parser's message.
  auto style = ProgressStyle::create(common::PROGRESS_TEMPLATE, common::PROGRESS_CHARS);
  EXPECT_TRUE(style.has_value()) << style.error().message;
  return *style;
}

std::string repeat(std::string_view text, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += text;
  return out;
}

TEST(ProgressStyle, RendersTheConverterTemplate) {
  const auto style = converter_style();
  struct Case {
    ProgressState state;
    std::string line;
  };
  // The bar is 40 cells. For 10/40 that is 10 '#', a '>' head and 29 '-'. For 1/3, 40/3 rounds
  // down to 13 '#'. The remaining-time field scales elapsed time by what is left: 65 s for 10 of
  // 40 leaves 30 items, or 195 s, shown as "3m". 390 s for 39 of 40 leaves "10s". Finished bars
  // are full and show 0s, even at 0/0. Hours are not capped at two digits.
  const Case cases[] = {
      {{.position = 0, .length = 40, .elapsed = 0s},
       " [00:00:00] [" + repeat("-", 40) + "] 0/40 (0s) "},
      {{.position = 10, .length = 40, .elapsed = 65s, .spinner_frame = 1},
       " [00:01:05] [" + repeat("#", 10) + ">" + repeat("-", 29) + "] 10/40 (3m) "},
      {{.position = 1, .length = 3, .elapsed = 2h + 3min + 4s, .spinner_frame = 9},
       " [02:03:04] [" + repeat("#", 13) + ">" + repeat("-", 26) + "] 1/3 (4h) "},
      {{.position = 39, .length = 40, .elapsed = 390s, .spinner_frame = 7},
       " [00:06:30] [" + repeat("#", 39) + ">] 39/40 (10s) "},
      {{.position = 40, .length = 40, .elapsed = 100h, .finished = true, .message = "Done!"},
       " [100:00:00] [" + repeat("#", 40) + "] 40/40 (0s) Done!"},
      {{.position = 0, .length = 0, .finished = true, .message = "Done! Kept 0/0 files"},
       " [00:00:00] [" + repeat("#", 40) + "] 0/0 (0s) Done! Kept 0/0 files"},
  };
  const std::string_view frames[] = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈"};
  for (const auto& c : cases) {
    // A finished bar shows a space in place of the spinner. Otherwise the frame number wraps over
    // the eight frames.
    const std::string spinner =
        c.state.finished ? " " : std::string(frames[c.state.spinner_frame % 8]);
    EXPECT_EQ(style.render(c.state, false), spinner + c.line);
  }
}

TEST(ProgressStyle, ColoursEachPart) {
  const auto line = converter_style().render({.position = 20, .length = 40, .elapsed = 1s}, true);
  // The spinner is green (32), the filled part and head are cyan (36) and the empty part is blue
  // (34), each followed by a reset.
  EXPECT_EQ(line, "\x1b[32m⠁\x1b[0m [00:00:01] [\x1b[36m" + repeat("#", 20) + ">\x1b[0m\x1b[34m" +
                      repeat("-", 19) + "\x1b[0m] 20/40 (1s) ");
}

TEST(ProgressStyle, CutsTheLineToTheWidth) {
  const auto style = converter_style();
  const ProgressState state{.position = 20, .length = 40, .elapsed = 1s};
  // The width counts characters, not bytes: the multi-byte spinner counts once, giving 16
  // characters. Colour codes are not counted, so a width of 3 still keeps them whole.
  EXPECT_EQ(style.render(state, false, 16), "⠁ [00:00:01] [##");
  EXPECT_EQ(style.render(state, true, 3), "\x1b[32m⠁\x1b[0m [");
}

TEST(ProgressStyle, OtherKeysWidthsAndEscapes) {
  // "{{" and "}}" are literal braces. Here :>4, :<4 and :^5 pad right-aligned, left-aligned and
  // centred. 3 of 8 shows as 37 percent, and 3 items in 3 s leave 5 items, or 00:00:05. In the
  // characters, '=' fills, 5 to 1 are the heads and a space is empty.
  const auto style = ProgressStyle::create(
      "{{{pos:>4}}} {len:<4}| {percent:^5}|{elapsed} {eta_precise} {bar:4.bold.on_red/dim} "
      "{bar:6}",
      "=54321 ");
  ASSERT_TRUE(style.has_value()) << style.error().message;
  // 3 of 8 fills 1.5 of 4 cells (the head half way picks "3" of the five heads) and
  // 2.25 of 6 cells (a quarter of the way picks "2").
  EXPECT_EQ(style->render({.position = 3, .length = 8, .elapsed = 3s}, false),
            "{   3} 8   |  37  |3s 00:00:05 =3   ==2   ");
}

TEST(ProgressStyle, RefusesWhatItCannotParse) {
  struct Case {
    std::string_view text;
    std::string_view chars;
    std::string_view message;
  };
  // Each message is matched only as a prefix. Offsets count bytes into the template: the stray '}'
  // in "[{pos}] }" sits at byte 8.
  const Case cases[] = {
      {"{spinner", "#>-", "unclosed placeholder at byte 0"},
      {"[{pos}] }", "#>-", "unmatched '}' at byte 8"},
      {"{position}", "#>-", "unknown key 'position' in placeholder '{position}'"},
      {"{}", "#>-", "unknown key '' in placeholder '{}'"},
      {"{bar:40.cyann/blue}", "#>-", "unknown style 'cyann' in placeholder '{bar:40.cyann/blue}'"},
      {"{msg:.}", "#>-", "unknown style '' in placeholder '{msg:.}'"},
      {"{msg:.on_bold}", "#>-", "unknown style 'on_bold' in placeholder '{msg:.on_bold}'"},
      {"{pos:.green/blue}", "#>-", "an alternate style outside the bar in placeholder"},
      {"{bar:x}", "#>-", "unexpected 'x' in placeholder '{bar:x}'"},
      {"{bar:99999}", "#>-", "width above 1024 in placeholder '{bar:99999}'"},
      {"{bar}", "#", "at least 2 progress characters are required"},
  };
  for (const auto& c : cases) {
    const auto style = ProgressStyle::create(c.text, c.chars);
    ASSERT_FALSE(style.has_value()) << c.text;
    EXPECT_TRUE(style.error().message.starts_with(c.message)) << style.error().message;
  }
}

TEST(ProgressBar, WithoutATerminalWritesOnlyThePlainFinalLine) {
  std::ostringstream file;
  {
    // The stream is a string stream and the descriptor is -1, so the expected output is the
    // no-terminal form.
    common::ProgressBar bar(4000, converter_style(), file, -1);
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&bar] {
        for (int i = 0; i < 1000; ++i)
          bar.tick();
      });
    }
    // Clearing the jthreads joins them, so all 4 × 1000 ticks are done before the position is
    // checked.
    workers.clear();
    EXPECT_EQ(bar.position(), 4000u);
    EXPECT_EQ(file.str(), "");
    bar.finish_with_message("Done! Kept 3/4000 files (Pruned 0, Profile Full)");
  }
  const auto text = file.str();
  // The finished line starts with two spaces: the spinner's space and the template's own. The
  // elapsed time is checked only down to its tens of seconds, since it depends on how long the
  // test ran.
  EXPECT_TRUE(text.starts_with("  [00:00:0")) << text;
  EXPECT_TRUE(text.ends_with("] [" + repeat("#", 40) +
                             "] 4000/4000 (0s) Done! Kept 3/4000 files (Pruned 0, Profile Full)\n"))
      << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ProgressBar, FinishSetsThePositionToTheLength) {
  std::ostringstream file;
  {
    // One tick out of seven, then finish: the line must still read 7/7.
    common::ProgressBar bar(7, converter_style(), file, -1);
    bar.tick();
    bar.finish_with_message("end");
    EXPECT_EQ(bar.position(), 7u);
  }
  EXPECT_NE(file.str().find("] 7/7 (0s) end\n"), std::string::npos);
}

TEST(ProgressBar, UnfinishedWithoutATerminalWritesNothing) {
  std::ostringstream file;
  {
    // An unfinished bar that is dropped without a terminal writes nothing at all.
    common::ProgressBar bar(3, converter_style(), file, -1);
    bar.tick();
  }
  EXPECT_EQ(file.str(), "");
}

TEST(ProgressBar, OnATerminalRedrawsInPlaceAndEndsTheLine) {
  std::ostringstream file;
  {
    common::ProgressBar bar(2, converter_style(), file, STDERR_FILENO);
    bar.tick();
    bar.finish_with_message("Done!");
  }
  const auto text = file.str();
  // Every drawing returns to the line's start and clears its rest; only the last
  // ends the line.
  EXPECT_TRUE(text.starts_with("\r")) << text;
  // The last drawing keeps its colours and clears the rest of the line (\x1b[K) before its single
  // newline.
  EXPECT_TRUE(text.ends_with("\x1b[36m" + repeat("#", 40) + "\x1b[0m] 2/2 (0s) Done!\x1b[K\n"))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
