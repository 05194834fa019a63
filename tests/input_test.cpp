// What kiv reads: the records it classifies, the inputs it refuses and how
// it says so, the encodings and the kinds of file it reads, and an input
// that changes under it.

// kiv.h first: the harness's message() would hide kiv's message type.
#include "../src/kiv.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace
{

struct Classified {
	const char *name;
	std::string input;
	std::string trace;
	std::string lines;
	std::string err = ""; // a note, as more_follows() gives it
};

const Classified classified[] = {
    // One record each.
    {"Seven", "2\n7\n", trace(7), result_line(7)},
    {"Two", "2\n2\n", trace(2), result_line(2)},
    {"FourIsItsOwnEnd", "2\n4\n", trace(4), result_line(4)},
    {"OneIsItsOwnEnd", "2\n1\n", trace(1), result_line(1)},
    {"Nineteen", "2\n19\n", trace(19), result_line(19)},
    {"ThreeWalksTheCycle", "2\n3\n", trace(3), result_line(3)},
    {"NegativeSeven", "2\n-7\n", trace(-7), result_line(-7)},
    // Only 1 and 4 themselves end a walk: -1 and -4 take a step first,
    // and -4's goes round the cycle back to 4.
    {"MinusOneStepsToOne", "2\n-1\n", trace(-1), result_line(-1)},
    {"MinusFourWalksTheCycle", "2\n-4\n", trace(-4), result_line(-4)},
    {"Largest", "2\n2147483647\n", trace(2147483647), result_line(2147483647)},
    {"Smallest", "2\n-2147483648\n", trace(-2147483648LL),
     result_line(-2147483648)},

    // The count is one more than the records, and what follows them is
    // never classified.
    {"CountOneHasNoRecords", "1\n", "", ""},
    {"CountOneIgnoresTheRest", "1 junk 0 99999999999", "", "",
     more_follows(1, 1)},
    {"TwoRecordsOfThree", "3 7 2 5", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(1, 3)},
    {"JunkAfterTheRecords", "3 7 2 x\x01", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(1, 3)},
    {"OnlySpaceAfterTheRecords", "3 7 2 \n\t\r\n", seven_and_two_trace,
     (result_line(7) + result_line(2))},
    {"MoreAfterMuchSpace",
     "3 7 2" + repeat("\r\n", 40000) + std::string(70000, ' ') + "5",
     seven_and_two_trace, (result_line(7) + result_line(2)),
     more_follows(40001, 3)},

    // Walks that meet again go on the same way.
    {"SharedWalk", "4 49 7 -70", trace(49) + trace(7) + trace(-70),
     (result_line(49) + result_line(7) + result_line(-70))},

    // Any white space, signs, leading zeros and a byte-order mark.
    {"OnSeparateLines", "3\n7\n2\n5\n", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(4, 3)},
    {"BlanksAndTabs", "  3 \t\t7    2\t5", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(1, 3)},
    {"WindowsLineEnds", "3\r\n7\r\n2\r\n5\r\n", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(4, 3)},
    {"EveryKindOfSpace", "\v3\f7\r2\n\t5", seven_and_two_trace,
     (result_line(7) + result_line(2)), more_follows(3, 3)},
    // The note's count past what 8 bits hold.
    {"NoteOfACountPastEightBits", "301" + repeat(" 7", 301),
     repeat(trace(7), 300), repeat(result_line(7), 300), more_follows(1, 301)},
    {"TheCountOfValuesNotOneMore", "2\n7 2\n", trace(7), result_line(7),
     more_follows(2, 2)},
    {"PlusSigns", "+2 +7", trace(7), result_line(7)},
    {"LeadingZeros", "0002 -0000000000000000000000000000000000000000007",
     trace(-7), result_line(-7)},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "2\r\n7\r\n",
     trace(7), result_line(7)},
    // UTF-8 saved again as UTF-16, as iconv does, keeps its mark as
    // U+FEFF after UTF-16's: one mark all the same.
    {"Utf8MarkInUtf16Little",
     utf16("\xEF\xBB\xBF"
	   "2\r\n7\r\n",
	   true),
     trace(7), result_line(7)},
    {"Utf8MarkInUtf16Big",
     utf16("\xEF\xBB\xBF"
	   "2\r\n7\r\n",
	   false),
     trace(7), result_line(7)},
};

void PrintTo(const Classified &c, std::ostream *os)
{
	*os << c.name;
}

class Classifies : public testing::TestWithParam<Classified>
{
};

// Each run appends: a second run on the same input adds its lines after the
// first run's.
TEST_P(Classifies, ExactlyAndAppends)
{
	const Classified &c = GetParam();
	Folder folder;
	folder.write("kiv_dane.txt", c.input);

	for (const std::string &lines : {c.lines, c.lines + c.lines}) {
		Outcome run = folder.run();
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.out, text(c.trace));
		EXPECT_EQ(run.err, text(c.err));
		EXPECT_EQ(folder.read("kiv_odp.txt"), text(lines));
	}
}

INSTANTIATE_TEST_SUITE_P(Records, Classifies, testing::ValuesIn(classified),
			 [](const auto &info) { return info.param.name; });

// Each lone record of the table ("2\n7\n") walks the same beside others:
// first and followed by more, between two, and last after another.
TEST(Classifies, EachValueBesideOthers)
{
	int rows = 0;
	for (const Classified &c : classified) {
		if (!starts_with(c.input, "2\n") || c.input.back() != '\n' ||
		    c.input.find('\n', 2) != c.input.size() - 1)
			continue;
		const std::string value = c.input.substr(2, c.input.size() - 3);
		if (value.find_first_of(" \t\r") != std::string::npos)
			continue;
		const long long v = std::stoll(value);
		const struct {
			std::string input, trace, lines;
		} besides[] = {
		    {"3 " + value + " 7", trace(v) + trace(7),
		     result_line(v) + result_line(7)},
		    {"4\r\n2\r\n" + value + "\r\n7\r\n",
		     trace(2) + trace(v) + trace(7),
		     result_line(2) + result_line(v) + result_line(7)},
		    {"3\t7\t" + value, trace(7) + trace(v),
		     result_line(7) + result_line(v)},
		};
		for (const auto &b : besides) {
			SCOPED_TRACE(std::string(c.name) + ": " + b.input);
			Folder folder;
			folder.write("kiv_dane.txt", b.input);
			const Outcome run = folder.run();
			EXPECT_EQ(run.status, 0);
			EXPECT_EQ(run.out, text(b.trace));
			EXPECT_EQ(run.err, "");
			EXPECT_EQ(folder.read("kiv_odp.txt"), text(b.lines));
		}
		++rows;
	}
	EXPECT_GE(rows, 11) << "the table's lone records are not found";
}

struct Step {
	const char *name;
	std::string value;
	std::string sum;
};

// The step, as the sum of the squares of the digits: what trace() takes
// each step by is these sums, and so is kiv's walk from each.
const Step steps[] = {
    {"Seven", "7", "49"},
    {"Ten", "10", "1"},
    {"Nineteen", "19", "82"},
    {"OneFortyFive", "145", "42"},
    {"Twenty", "20", "4"},
    {"NegativeSeven", "-7", "49"},
    {"NegativeFortySeven", "-47", "65"},
    {"Largest", "2147483647", "260"},
    {"Smallest", "-2147483648", "275"},
    {"LargestSum", "1999999999", "730"},
    {"LargestNegativeSum", "-1999999999", "730"},
};

void PrintTo(const Step &c, std::ostream *os)
{
	*os << c.name;
}

class SumsDigitSquares : public testing::TestWithParam<Step>
{
};

TEST_P(SumsDigitSquares, AsItsFirstStep)
{
	const Step &s = GetParam();
	EXPECT_EQ(std::to_string(digit_square_sum(std::stoll(s.value))), s.sum);
	Folder folder;
	folder.write("kiv_dane.txt", "2 " + s.value);
	Outcome run = folder.run();
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.out, text(trace(std::stoll(s.value))));
}

INSTANTIATE_TEST_SUITE_P(Values, SumsDigitSquares, testing::ValuesIn(steps),
			 [](const auto &info) { return info.param.name; });

// Input that is refused, and the message it is refused with.  An empty
// message is the system's own reason, which differs between platforms.
struct Refused {
	const char *name;
	std::optional<std::string> input; // nothing: no input file
	std::string message;
};

const std::string out_of_range = "out of range (-2147483648 to 2147483647): ";
const std::string no_mark =
    " (it looks like UTF-16 without its byte-order mark)";

const Refused refused[] = {
    {"NoInputFile", std::nullopt, ""},
    {"EmptyFile", "", "kiv_dane.txt:1: holds no numbers"},
    {"OnlySpace", "\n\n \t\n", "kiv_dane.txt:1: holds no numbers"},
    {"OnlyAByteOrderMark", "\xEF\xBB\xBF\r\n",
     "kiv_dane.txt:1: holds no numbers"},
    // UTF-8's mark saved again as UTF-16, and nothing after it.
    {"BothMarksAlone", utf16("\xEF\xBB\xBF", true),
     "kiv_dane.txt:1: holds no numbers"},
    {"CountNotANumber", "abc 7", "kiv_dane.txt:1: not a whole number: \"abc\""},
    {"CountZero", "0 7", "kiv_dane.txt:1: count 0 is below 1"},
    {"CountNegative", "\n-3 7", "kiv_dane.txt:2: count -3 is below 1"},
    {"CountAtItsLeast", "-2147483648 7",
     "kiv_dane.txt:1: count -2147483648 is below 1"},
    {"CountOutOfRange", "4294967298 7",
     "kiv_dane.txt:1: " + out_of_range + "\"4294967298\""},
    {"TrailingJunk", "3\n7\n2x\n",
     "kiv_dane.txt:3: not a whole number: \"2x\""},
    {"LoneCarriageReturnsEndLines", "3\r7\r2x\r",
     "kiv_dane.txt:3: not a whole number: \"2x\""},
    {"CrLfEndsOneLine", "3\r\n\r\n7\r\n2x\r\n",
     "kiv_dane.txt:4: not a whole number: \"2x\""},
    {"TooFewValuesAfterCrLf", "5\r\n7\r\n2\r\n",
     "kiv_dane.txt:3: count 5 asks for 4 values (one fewer), found 2"},
    {"TooManyDigitsThenJunk", "2 99999999999x",
     "kiv_dane.txt:1: not a whole number: \"99999999999x\""},
    // Digits past what a message shows, then a comma: what it shows is
    // all digits, and says nothing of the comma it does not show.
    {"LongDigitsThenAComma", "2 " + std::string(40, '1') + ",",
     "kiv_dane.txt:1: not a whole number: \"" + std::string(32, '1') + "\"..."},
    // The bytes on either side of the digits.
    {"SlashAfterDigits", "2 7/", "kiv_dane.txt:1: not a whole number: \"7/\""},
    {"ColonAfterDigits", "2 7:", "kiv_dane.txt:1: not a whole number: \"7:\""},
    {"SlashFirst", "2 /7", "kiv_dane.txt:1: not a whole number: \"/7\""},
    {"ColonFirst", "2 :7", "kiv_dane.txt:1: not a whole number: \":7\""},
    {"Exponent", "2 1e3", "kiv_dane.txt:1: not a whole number: \"1e3\""},
    {"Hexadecimal", "2 0x10", "kiv_dane.txt:1: not a whole number: \"0x10\""},
    {"Fraction", "2 2.5", "kiv_dane.txt:1: not a whole number: \"2.5\""},
    {"LoneMinus", "2 -", "kiv_dane.txt:1: not a whole number: \"-\""},
    {"LonePlus", "2 + 7", "kiv_dane.txt:1: not a whole number: \"+\""},
    {"DoubleSign", "2 --7", "kiv_dane.txt:1: not a whole number: \"--7\""},
    {"JustAboveRange", "2 2147483648",
     "kiv_dane.txt:1: " + out_of_range + "\"2147483648\""},
    {"JustBelowRange", "2 -2147483649",
     "kiv_dane.txt:1: " + out_of_range + "\"-2147483649\""},
    // Past ten digits, not counting leading zeros, a value is out of range
    // whatever its digits, also where they would wrap 64 bits round to a
    // small one.
    {"ElevenDigits", "2 10000000000",
     "kiv_dane.txt:1: " + out_of_range + "\"10000000000\""},
    {"WrapsSixtyFourBits", "2 18446744073709551623",
     "kiv_dane.txt:1: " + out_of_range + "\"18446744073709551623\""},
    {"LongRunOfDigits", "2 " + std::string(100000, '9'),
     "kiv_dane.txt:1: " + out_of_range + "\"" + std::string(32, '9') + "\"..."},
    {"ControlBytesEscaped", "2 7\x1b[2J\"\\\xff",
     "kiv_dane.txt:1: not a whole number: \"7\\x1b[2J\\\"\\\\\\xff\""},
    // What a refused token most likely is, where that can be told.
    {"NulByte", std::string("2 7\0", 4),
     "kiv_dane.txt:1: not a whole number: \"7\\x00\"" + no_mark},
    {"Utf16LittleWithoutItsMark", std::string("3\0\r\0\n\0007\0 \0002\0", 12),
     "kiv_dane.txt:1: not a whole number: \"3\\x00\"" + no_mark},
    {"Utf16BigWithoutItsMark", std::string("\0003\0\r\0\n\0007\0 \0002", 12),
     "kiv_dane.txt:1: not a whole number: \"\\x003\\x00\"" + no_mark},
    {"Comma", "3 7, 2",
     "kiv_dane.txt:1: not a whole number: \"7,\" (values are separated by "
     "white space)"},
    {"CommaBetween", "3\n-7,2",
     "kiv_dane.txt:2: not a whole number: \"-7,2\" (values are separated "
     "by white space)"},
    {"Semicolon", "3 7; 2",
     "kiv_dane.txt:1: not a whole number: \"7;\" (values are separated by "
     "white space)"},
    {"CommaFirst", "3 ,7 2", "kiv_dane.txt:1: not a whole number: \",7\""},
    {"HalfAByteOrderMark",
     "\xEF\xBB"
     "2 7",
     "kiv_dane.txt:1: not a whole number: \"\\xef\\xbb2\""},
    {"TooFewValues", "5\n7\n2\n",
     "kiv_dane.txt:3: count 5 asks for 4 values (one fewer), found 2"},
    {"NoValueAtAll", "2",
     "kiv_dane.txt:1: count 2 asks for 1 value (one fewer), found 0"},
    // The numbers of the message beside its plural and at their most.
    {"OneValueOfTwo", "3 7",
     "kiv_dane.txt:1: count 3 asks for 2 values (one fewer), found 1"},
    {"ManyValuesTooFew", "301" + repeat(" 7", 200),
     "kiv_dane.txt:1: count 301 asks for 300 values (one fewer), found 200"},
    {"LargestCountTooFewValues", "2147483647 7 2",
     "kiv_dane.txt:1: count 2147483647 asks for 2147483646 values (one "
     "fewer), found 2"},
    {"StartingValueZero", "3 7\n-0",
     "kiv_dane.txt:2: starting value 0 never reaches 1 or 4"},
    {"FaultPastTheFirstBlocks", "100001\n" + repeat("7\n", 70000) + "x\n",
     "kiv_dane.txt:70002: not a whole number: \"x\""},
    // The last block's bytes past its end are the block before's: its
    // line ends are not counted, however the count runs over the bytes.
    {"FaultAfterStaleLineEnds",
     "2" + std::string(65535, '\n') + std::string(250, ' ') + "x",
     "kiv_dane.txt:65536: not a whole number: \"x\""},
    // Letters of two and four bytes of UTF-8, from UTF-16, as a message
    // shows them.
    {"Utf16TwoByteLetter", utf16("2 7\xC4\x80", true),
     "kiv_dane.txt:1: not a whole number: \"7\\xc4\\x80\""},
    {"Utf16FourByteLetter", utf16("2 7\xF0\xA0\x80\x80", true),
     "kiv_dane.txt:1: not a whole number: \"7\\xf0\\xa0\\x80\\x80\""},
    // Letters of three bytes that fill a block but for two bytes, then
    // one of four, which waits for the next: the block is never overrun.
    {"Utf16FourByteLetterAtABlocksEnd",
     utf16("2 " + repeat("\xE4\xB8\x80", 21844) + "\xF0\xA0\x80\x80" +
	       repeat("\xE4\xB8\x80", 10000),
	   true),
     "kiv_dane.txt:1: not a whole number: \"" + repeat("\\xe4\\xb8\\x80", 10) +
	 "\\xe4\\xb8\"..."},
    {"FaultAfterGoodRecords", "5 7 2 7 x",
     "kiv_dane.txt:1: not a whole number: \"x\""},
    // The bad byte ends the first block, the token goes on in the next.
    {"TokenAcrossBlocks", "2\n" + std::string(65528, ' ') + "12345x6789",
     "kiv_dane.txt:2: not a whole number: \"12345x6789\""},
    // A value across the first block's end, then a bad token across the
    // second's: the message quotes the second alone.
    {"SecondTokenAcrossBlocks",
     "3" + std::string(65533, ' ') + "1234567" + std::string(65529, ' ') +
	 "89x123",
     "kiv_dane.txt:1: not a whole number: \"89x123\""},
    {"LongTokenAcrossBlocks",
     "2\r\n" + std::string(65520, '\n') + "0000000000000000x" +
	 std::string(70000, '0'),
     "kiv_dane.txt:65522: not a whole number: \"0000000000000000x" +
	 std::string(15, '0') + "\"..."},
};

void PrintTo(const Refused &c, std::ostream *os)
{
	*os << c.name;
}

class Refuses : public testing::TestWithParam<Refused>
{
};

// A refusal writes nothing: no trace, and the result file neither made nor
// changed.
TEST_P(Refuses, AndChangesNothing)
{
	const Refused &r = GetParam();
	const std::string old = result_line(3);
	for (bool result_exists : {false, true}) {
		Folder folder;
		if (r.input)
			folder.write("kiv_dane.txt", *r.input);
		if (result_exists)
			folder.write("kiv_odp.txt", old);

		Outcome run = folder.run();
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "");
		if (r.message.empty())
			EXPECT_EQ(run.err.rfind("kiv: kiv_dane.txt: ", 0), 0u)
			    << run.err;
		else
			EXPECT_EQ(run.err, text("kiv: " + r.message + "\n"));
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  result_exists ? std::optional<std::string>(old)
					: std::nullopt);
	}
}

INSTANTIATE_TEST_SUITE_P(Inputs, Refuses, testing::ValuesIn(refused),
			 [](const auto &info) { return info.param.name; });

// Each refused lone value of the table, as the first of two ("2 7/"),
// is refused the same between other values: after a good one, and
// followed by more, on its line or the next.
TEST(Refuses, TheSameBetweenOtherValues)
{
	const std::string line_1 = "kiv_dane.txt:1: ";
	int rows = 0;
	for (const Refused &r : refused) {
		if (!r.input || !starts_with(*r.input, "2 ") ||
		    !starts_with(r.message, line_1) ||
		    r.input->find_first_of("\r\n") != std::string::npos)
			continue;
		const std::string value = r.input->substr(2);
		for (const char *after : {" 2", "\n2", " 2 7\n"}) {
			SCOPED_TRACE(std::string(r.name) + " then " + after);
			Folder folder;
			folder.write("kiv_dane.txt", "4 7 " + value + after);
			const Outcome run = folder.run();
			EXPECT_EQ(run.status, 1);
			EXPECT_EQ(run.out, "");
			EXPECT_EQ(run.err, text("kiv: " + r.message + "\n"));
			EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
		}
		++rows;
	}
	EXPECT_GE(rows, 19) << "the table's lone values are not found";
}

struct Encoded {
	const char *name;
	std::string input; // in UTF-8
};

void PrintTo(const Encoded &e, std::ostream *os)
{
	*os << e.name;
}

const Encoded encoded[] = {
    {"Records", "3\r\n7 2\r\n"},
    {"CountTooLarge", "5\n7 19 3\n"},
    {"CountOfTheValues", "2\n7\n2\n"},
    {"Junk", "3\n7\n2x\n"},
    {"JunkBeyondAscii", "3\n7\n2\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"},
    {"OutOfRange", "2\n\n-2147483649\n"},
    {"LoneCarriageReturns", "3\r7\r2x\r"},
    {"Empty", ""},
    {"ManyBlocks", alternating(30000, "-2147483648", "7")},
};

class Encodings : public testing::TestWithParam<Encoded>
{
};

// UTF-16 of either byte order is read as the same text in UTF-8: the same
// trace, messages (lines and quoted tokens as text) and lines.
TEST_P(Encodings, Utf16RunsAsUtf8)
{
	const Encoded &e = GetParam();
	Folder as_utf8;
	as_utf8.write("kiv_dane.txt", e.input);
	const Outcome want = as_utf8.run();
	for (bool little : {true, false}) {
		SCOPED_TRACE(little ? "little-endian" : "big-endian");
		Folder folder;
		folder.write("kiv_dane.txt", utf16(e.input, little));
		const Outcome run = folder.run();
		EXPECT_EQ(run.status, want.status);
		EXPECT_EQ(run.out, want.out);
		EXPECT_EQ(run.err, want.err);
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  as_utf8.read("kiv_odp.txt"));
	}
}

INSTANTIATE_TEST_SUITE_P(Inputs, Encodings, testing::ValuesIn(encoded),
			 [](const auto &info) { return info.param.name; });

// A file that cannot be opened is named, with the system's reason.  As
// root the permission cases run kiv as nobody.
TEST(Opening, FileThatCannotBeOpened)
{
	struct {
		const char *name;
		bool bound; // needs a user whom permissions bind
		const char *setup;
		std::string err;
	} cases[] = {
	    {"InputFolder", false, "rm kiv_dane.txt && mkdir kiv_dane.txt",
	     message("kiv_dane.txt", "Is a directory")},
	    {"ResultFolder", false, "mkdir kiv_odp.txt",
	     message("kiv_odp.txt", "Is a directory")},
	    // A loop of symbolic links, as the input or as the result file,
	    // in the native words on either system.
	    {"InputInALoopOfLinks", false,
	     "rm kiv_dane.txt && ln -s loop kiv_dane.txt && ln -s kiv_dane.txt "
	     "loop",
	     message("kiv_dane.txt", "Too many levels of symbolic links")},
	    {"ResultInALoopOfLinks", false,
	     "ln -s loop kiv_odp.txt && ln -s kiv_odp.txt loop",
	     message("kiv_odp.txt", "Too many levels of symbolic links")},
	    {"InputUnreadable", true, "chmod 0 kiv_dane.txt",
	     message("kiv_dane.txt", "Permission denied")},
	    {"ResultFolderUnwritable", true, "chmod 0555 .",
	     message("kiv_odp.txt", "Permission denied")},
	};
	bool unbound = false;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.bound && launched())
			continue; // POSIX permissions
		Folder folder;
		const std::string kiv =
		    c.bound ? folder.bound_user_command() : program_command();
		if (kiv.empty()) {
			unbound = true;
			continue;
		}
		folder.write("kiv_dane.txt", seven_and_two);
		ASSERT_EQ(folder.shell(c.setup), 0);
		const Outcome run = folder.run_command(kiv);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(run.err, text(c.err));
		if (starts_with(c.name, "Input")) {
			EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
		}
	}
	if (unbound)
		GTEST_SKIP()
		    << "cannot run kiv as a user that permissions bind";
}

const std::string changed =
    "kiv: kiv_dane.txt: changed while kiv was running; ";

const Scenario kinds_of_input[] = {
    // Input that cannot be read twice is read once, and kept.
    {"Fifo", false, seven_and_two, through_a_fifo, "", 0, "",
     seven_and_two_lines, seven_and_two_trace},
    // kiv opens the pipe again by that name, so it must have a writer
    // still when kiv gets there: this one stays until kiv shows a value,
    // which it does once it has read a block, before the end of the input.
    {"StandardInputPipe", true, seven_and_two + std::string(70000, ' ') + "\n",
     "mv kiv_dane.txt data; ln -s /dev/stdin kiv_dane.txt; mkfifo pipe; "
     "{ cat data; for i in $(seq 6000); do test -s ../out && break; "
     "sleep 0.01; done; } >pipe &",
     "<pipe", 0, "", seven_and_two_lines, seven_and_two_trace},
    // Nothing of a pipe is read past the counted values: no note.
    {"FifoMoreFollows", false, "3 7 2 5", through_a_fifo, "", 0, "",
     seven_and_two_lines, seven_and_two_trace},
    {"FifoRefused", false, "3\n7\n2x\n", through_a_fifo, "", 1,
     refusal(3, "not a whole number: \"2x\""), std::nullopt, ""},
    // A pipe's bad token is shown as far as it was read: here to the end
    // of the first block, where the 'x' that makes it bad is.
    {"FifoTokenAcrossBlocks", false,
     "2\n" + std::string(65528, ' ') + "12345x6789", through_a_fifo, "", 1,
     refusal(2, "not a whole number: \"12345x\""), std::nullopt, ""},
    {"FifoUtf16", false, utf16("3\n7 2\n5", true), through_a_fifo, "", 0, "",
     seven_and_two_lines, seven_and_two_trace},
    // A pipe's copy and a device are two files, none of them the input.
    {"FifoIntoADevice", false, seven_and_two,
     through_a_fifo + "\nln -s /dev/null kiv_odp.txt", "", 0, "", "",
     seven_and_two_trace},
    // A pipe that ends with the last value's last unit, or an odd byte
    // after it: its end is where the value ends.
    {"FifoUtf16EndsWithTheLastValue", false, utf16("3\n7 2", false),
     through_a_fifo, "", 0, "", seven_and_two_lines, seven_and_two_trace},
    {"FifoUtf16EndsWithAnOddByte", false, utf16("3\n7 2", true) + "x",
     through_a_fifo, "", 1,
     refusal(2, "not a whole number: \"2\\xef\\xbf\\xbd\""), std::nullopt, ""},
};

INSTANTIATE_TEST_SUITE_P(KindsOfInput, Scenarios,
			 testing::ValuesIn(kinds_of_input), scenario_name);

// A pipe whose writer keeps it open after the counted values, or after a
// bad token: the run reads no more than it needs, ends, and leaves the
// writer as it was.
TEST(Pipes, WriterThatStaysOpen)
{
	struct {
		const char *name;
		std::string input;
		int status;
		std::string err;
		std::optional<std::string> lines;
	} cases[] = {
	    {"Records", "3\n7 2\n", 0, "", seven_and_two_lines},
	    {"LastValueEndedBySpace", "3 7 2 ", 0, "", seven_and_two_lines},
	    {"CountOne", "1\n", 0, "", ""},
	    {"MoreFollows", "2\n7 2", 0, "", result_line(7)},
	    {"Refused", "3\n7 x\n", 1, refusal(2, "not a whole number: \"x\""),
	     std::nullopt},
	    // Refused at once, with nothing after the bad token: it is shown
	    // as far as it was read, at its shortest, at its longest, as a
	    // count, and with a hint.
	    {"RefusedWithNothingAfter", "3 7 2x", 1,
	     refusal(1, "not a whole number: \"2x\""), std::nullopt},
	    {"LongTokenWithNothingAfter", "3 7 " + std::string(40, 'x'), 1,
	     refusal(1,
		     "not a whole number: \"" + std::string(32, 'x') + "\"..."),
	     std::nullopt},
	    {"CountWithNothingAfter", "3x", 1,
	     refusal(1, "not a whole number: \"3x\""), std::nullopt},
	    {"CommaWithNothingAfter", "3 7,2", 1,
	     refusal(1, "not a whole number: \"7,2\" (values are separated by "
			"white space)"),
	     std::nullopt},
	};
	for (const char *through : {"fifo", "standard input"}) {
		// A link to /dev/stdin names wine's own.
		if (launched() && through == std::string("standard input"))
			continue;
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(through) + ": " + c.name);
			Folder folder;
			folder.write("data", c.input);
			const bool fifo = through == std::string("fifo");
			const char *path = fifo ? "kiv_dane.txt" : "pipe";
			ASSERT_EQ(folder.shell(std::string("mkfifo ") + path +
					       (fifo ? ""
						     : "; ln -s /dev/stdin "
						       "kiv_dane.txt")),
				  0);
			const pid_t writer = folder.spawn(
			    std::string("exec 3>") + path +
			    "; cat data >&3; exec tail -f /dev/null");
			const Outcome run = folder.run(fifo ? "" : "<pipe");
			EXPECT_EQ(run.status, c.status);
			EXPECT_EQ(run.err, text(c.err));
			EXPECT_EQ(
			    folder.read("kiv_odp.txt"),
			    c.lines ? std::optional<std::string>(text(*c.lines))
				    : std::nullopt);
			EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0)
			    << "the writer is gone";
			kill(writer, SIGKILL);
			wait_for(writer);
		}
	}
}

// The copy of a pipe goes to the temporary folder the user names, and is
// gone when the run ends.
TEST(Pipes, CopyInTheTemporaryFolder)
{
	if (launched())
		GTEST_SKIP()
		    << "sets TMPDIR, which wine does not hand to kiv.exe";
	Folder folder, missing;
	const fs::path tmp = folder.dir().parent_path() / "tmp";
	fs::create_directory(tmp);
	folder.write("kiv_dane.txt", seven_and_two);
	const Outcome run =
	    folder.run("", through_a_fifo + "\nexport TMPDIR=../tmp");
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(folder.read("kiv_odp.txt"), seven_and_two_lines);
	EXPECT_TRUE(fs::is_empty(tmp));

	missing.write("kiv_dane.txt", seven_and_two);
	const Outcome refused = missing.run(
	    "", through_a_fifo + "\nexport TMPDIR=../no-such-folder");
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err,
		  "kiv: kiv_dane.txt: keeping a copy in "
		  "../no-such-folder: No such file or directory\n");
	EXPECT_EQ(missing.read("kiv_odp.txt"), std::nullopt);
}

// A temporary folder named so that it would garble the message, or fill
// it, is shown escaped and shortened in its middle, and the reason stands
// after it.
TEST(Pipes, TemporaryFolderShownInTheMessage)
{
	if (launched())
		GTEST_SKIP()
		    << "sets TMPDIR, which wine does not hand to kiv.exe";
	const std::string long_name = repeat("/ddddddddd", 60);
	const std::string longest = "/" + std::string(5000, 'd');
	struct {
		const char *name;
		std::string folder, shown, reason;
	} cases[] = {
	    {"Missing", "/no-such-folder", "/no-such-folder",
	     "No such file or directory"},
	    {"Long", long_name, shortened(long_name),
	     "No such file or directory"},
	    {"LongerThanAPath", longest, shortened(longest),
	     "File name too long"},
	    {"ControlBytes", "/no\nsuch\x1b[2J", "/no\\x0asuch\\x1b[2J",
	     "No such file or directory"},
	    // Each escape counts its four bytes: the name is shortened to
	    // whole escapes, and the reason still stands after it.
	    // A name of 160 bytes is shown whole, one of 161 shortened.
	    {"AtTheMost", "/" + std::string(159, 'd'),
	     "/" + std::string(159, 'd'), "No such file or directory"},
	    {"OneMore", "/" + std::string(160, 'd'),
	     shortened("/" + std::string(160, 'd')),
	     "No such file or directory"},
	    {"ManyControlBytes", "/" + std::string(120, '\x01'),
	     "/" + repeat("\\x01", 19) + "..." + repeat("\\x01", 19),
	     "No such file or directory"},
	    // A name outside ASCII is cut between its letters, at either cut:
	    // 78 bytes would end inside a letter of two bytes at the start
	    // and begin inside one at the end; and inside one of three bytes
	    // at the start, where the end's 78 are whole letters.
	    {"TwoByteLettersAtBothCuts", "/" + repeat("\xC3\xA9", 100) + "d",
	     "/" + repeat("\xC3\xA9", 38) + "..." + repeat("\xC3\xA9", 38) +
		 "d",
	     "No such file or directory"},
	    // A name of nothing but bytes that continue letters, as no
	    // valid UTF-8 is: no whole letter fits at either end.
	    {"OnlyBytesThatContinueLetters", std::string(200, '\x80'), "...",
	     "No such file or directory"},
	    {"ThreeByteLettersAtTheFirstCut", "/" + repeat("\xE6\x97\xA5", 60),
	     "/" + repeat("\xE6\x97\xA5", 25) + "..." +
		 repeat("\xE6\x97\xA5", 26),
	     "No such file or directory"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run_command(
		    "env TMPDIR=\"$(printf '%s' '" + c.folder + "')\" " +
			program_command(),
		    "", through_a_fifo);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, message("kiv_dane.txt",
					   "keeping a copy in " + c.shown +
					       ": " + c.reason));
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// A message on a console of Windows shows a folder's letters outside ASCII
// as they are: written as wide characters, not as UTF-8's bytes that the
// console would read in its own code page (Zo\u251c\u2310 for Zoé).
// Wine makes a terminal kiv.exe's console, script(1) gives it one, and
// tests/with_temp.cpp gives the console Windows' OEM code page.
TEST(Pipes, MessageOnAWindowsConsole)
{
	const char *with_temp = std::getenv("KIV_WITH_TEMP");
	if (!launched() || with_temp == nullptr)
		GTEST_SKIP()
		    << "shows kiv.exe's message on a console under wine";
	Folder folder;
	if (folder.shell("command -v script >/dev/null") != 0)
		GTEST_SKIP() << "needs script(1), of util-linux";
	folder.write("kiv_dane.txt", seven_and_two);
	std::string windows =
	    "Z:" + (folder.dir().parent_path() / "Zo\xC3\xA9").string();
	std::replace(windows.begin(), windows.end(), '/', '\\');
	const Outcome run = folder.run_command(
	    "script -qfec " +
		shell_quote("wine " + shell_quote(with_temp) + " " +
			    shell_quote(windows) + " " +
			    windows_program_path()) +
		" /dev/null",
	    "", through_a_fifo);
	// Up to where the terminal's 80 columns end.
	const std::string shown = "keeping a copy in " + windows + ": No";
	EXPECT_NE(run.out.find(shown), std::string::npos) << run.out;
	EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);

	// And a run whose trace goes to the console, as a user's does.
	Folder shown_whole;
	shown_whole.write("kiv_dane.txt", seven_and_two);
	const Outcome whole = shown_whole.run_command(
	    "script -qfec " +
	    shell_quote("wine " + shell_quote(with_temp) + " " +
			shell_quote(windows) + " " + windows_program_path()) +
	    " /dev/null");
	EXPECT_EQ(whole.status, 0) << whole.out;
	EXPECT_NE(whole.out.find("130"), std::string::npos) << whole.out;
	EXPECT_EQ(shown_whole.read("kiv_odp.txt"), text(seven_and_two_lines));
}

// The temporary folder a Windows user sets, as TEMP and TMP, for the copy
// of a pipe: named outside the ANSI code page, missing, on a missing drive,
// a file, or longer than a path may be.  Wine replaces its programs' TEMP
// with its own, so tests/with_temp.cpp sets it for kiv.exe.
TEST(Pipes, TemporaryFolderOfAWindowsUser)
{
	const char *with_temp = std::getenv("KIV_WITH_TEMP");
	if (!launched() || with_temp == nullptr)
		GTEST_SKIP()
		    << "sets a Windows user's TEMP for kiv.exe under wine";
	const auto windows_path = [](const fs::path &path) {
		std::string windows = "Z:" + path.string();
		std::replace(windows.begin(), windows.end(), '/', '\\');
		return windows;
	};
	// The longest folder GetTempFileNameW() takes, MAX_PATH - 14.
	const std::size_t longest = 246;
	struct {
		const char *name;
		std::string folder; // under the test's own, or on a drive
		bool made;
		std::string reason;     // or none: the run goes on
		std::size_t length = 0; // or the folder's padded to this
	} cases[] = {
	    {"Polish", "Zażółć gęślą jaźń", true, ""},
	    {"Cyrillic", "Съешь же ещё этих", true, ""},
	    {"Japanese", "一時フォルダ", true, ""},
	    {"Missing", "no-such-folder", false, "No such file or directory"},
	    {"MissingDrive", "Q:\\temp", false, "No such file or directory"},
	    {"AFile", "a-file", false, "Not a directory"},
	    {"LongerThanAPath", std::string(300, 'd'), false,
	     "File name too long"},
	    // Made, at the longest and beside it, the name for its copy
	    // still fitting in a path.
	    {"OneShortOfTheLongest", "", true, "", longest - 1},
	    {"TheLongest", "", true, "", longest},
	    {"OneMoreThanTheLongest", "", true, "File name too long",
	     longest + 1},
	    // A drive's root keeps its backslash; any other folder is named
	    // without the one GetTempPathW() puts after it.
	    {"DriveRoot", "Q:\\", false, "No such file or directory"},
	    {"ShortestBelowARoot", "Q:\\a", false, "No such file or directory"},
	    // A server's name alone, which GetTempPathW() gives in four
	    // characters: the shortest answer that is more than a root.
	    {"ShortestServer", "\\\\a", false, "Input/output error"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const fs::path above = folder.dir().parent_path();
		const fs::path tmp =
		    c.length == 0
			? above / c.folder
			: above / std::string(
				      c.length - windows_path(above).size() - 1,
				      'd');
		if (c.made)
			fs::create_directory(tmp);
		if (c.name == std::string("AFile"))
			folder.write("../a-file", "");
		// Or a Windows path as it stands.
		const bool as_given = c.length == 0 && (c.folder[0] == '\\' ||
							c.folder[1] == ':');
		const std::string windows =
		    as_given ? c.folder : windows_path(tmp);
		if (c.length != 0) {
			ASSERT_EQ(windows.size(), c.length);
		}
		const Outcome run = folder.run_command(
		    under_wine(with_temp, shell_quote(windows) + " " +
					      windows_program_path()),
		    "", through_a_fifo);
		if (c.reason.empty()) {
			EXPECT_EQ(run.status, 0) << run.err;
			EXPECT_EQ(run.err, "");
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  text(seven_and_two_lines));
			EXPECT_TRUE(fs::is_empty(tmp))
			    << "a copy is left behind";
			continue;
		}
		std::string shown = windows;
		if (windows.size() > 160)
			shown = shortened(windows);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, text(message("kiv_dane.txt",
						"keeping a copy in " + shown +
						    ": " + c.reason)));
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// A TEMP of letters of three bytes, at the most a variable holds (32,767
// characters) and one short of it: the folder is had whole, in UTF-8 three
// times its length, and is too long for a copy's name.  One past the most
// is no variable Windows can set.  (Wine reads one of the most a character
// short, in any room under 32,769.)
TEST(Pipes, TemporaryFolderAtTheMostAVariableHolds)
{
	const char *with_temp = std::getenv("KIV_WITH_TEMP");
	if (!launched() || with_temp == nullptr)
		GTEST_SKIP()
		    << "sets a Windows user's TEMP for kiv.exe under wine";
	const std::size_t most = 32767;
	const auto folder_of = [](std::size_t characters) {
		return "Q:\\" + repeat("\xE6\x97\xA5", characters - 3);
	};
	const struct {
		std::size_t characters;
		std::string said;
	} cases[] = {
	    {most - 1, "keeping a copy in " + shortened(folder_of(most - 1)) +
			   ": File name too long"},
	    {most, "keeping a copy in " + shortened(folder_of(most)) +
		       ": File name too long"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.characters);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		// Longer than a command line may be.
		const Outcome run = folder.run_command(
		    "env KIV_TEMP_FOLDER=" +
			shell_quote(folder_of(c.characters)) + " " +
			under_wine(with_temp, "@KIV_TEMP_FOLDER " +
						  windows_program_path()),
		    "", through_a_fifo);
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, text(message("kiv_dane.txt", c.said)));
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// Input from a pipe when the temporary folder that keeps its copy is full:
// a good input fails before anything is made or locked, and a bad one is
// still refused by its own reason and line.  The folder is /tmp in a mount
// namespace, or the one TMPDIR names.
TEST(Pipes, FullTemporaryFolder)
{
	if (launched())
		GTEST_SKIP()
		    << "needs a mount namespace, and sets TMPDIR, which "
		       "wine does not hand to kiv.exe";
	struct Case {
		const char *name;
		bool full; // no room at all, or 4 KiB
		std::string input;
		std::string err; // after "kiv: kiv_dane.txt"
	};
	const std::string keeping =
	    ": keeping a copy in FOLDER: No space left on device\n";
	const Case cases[] = {
	    {"GoodInput", true, "3 7 2", keeping},
	    {"GoodInputLargerThanTheRoom", false, alternating(10000, "7", "2"),
	     keeping},
	    {"BadInputNotKept", true, "3\n7\n2x\n",
	     ":3: not a whole number: \"2x\"\n"},
	    {"BadInputKept", false, "3\n7\n2x\n",
	     ":3: not a whole number: \"2x\"\n"},
	    {"BadInputPastTheRoom", false,
	     "4001\n" + repeat("7\n", 3000) + "x\n",
	     ":3002: not a whole number: \"x\"\n"},
	};
	for (bool named : {false, true}) {
		for (const Case &c : cases) {
			SCOPED_TRACE(std::string(c.name) +
				     (named ? ", TMPDIR" : ", /tmp"));
			Folder folder;
			if (folder.shell("unshare -m true 2>/dev/null") != 0)
				GTEST_SKIP()
				    << "cannot make a mount namespace here";
			folder.write("data", c.input);
			// The tmpfs hides the program when it lies under /tmp
			// too; the folder kiv runs in stays open.
			fs::copy_file(program_path(), folder.dir() / "kiv");
			const std::string tmp =
			    named
				? (folder.dir().parent_path() / "tmp").string()
				: "/tmp";
			fs::create_directories(tmp);
			const std::string fill =
			    c.full
				? " && head -c 4096 /dev/zero >" + tmp + "/fill"
				: "";
			const int status = folder.shell(
			    "mkfifo kiv_dane.txt; cat data >kiv_dane.txt "
			    "2>/dev/null &\n" +
			    std::string(named ? "export TMPDIR=" + tmp + "\n"
					      : "unset TMPDIR\n") +
			    "unshare -m sh -c 'mount -t tmpfs -o size=4k "
			    "tmpfs " +
			    tmp + fill + " && exec ./kiv" +
			    "' </dev/null >../out 2>../err\n"
			    "status=$?; kill $! 2>/dev/null; wait; exit "
			    "$status");
			EXPECT_EQ(status, 1);
			std::string err = "kiv: kiv_dane.txt" + c.err;
			if (err.find("FOLDER") != std::string::npos)
				err.replace(err.find("FOLDER"), 6, tmp);
			EXPECT_EQ(folder.read("../err"), err);
			EXPECT_EQ(folder.read("../out"), "");
			EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
		}
	}
}

const std::string three_trace = trace(3);

const std::string nothing_appended =
    waiting_notice + changed + "0 result lines appended\n";

const Scenario changes[] = {
    // The run reads no further than the input's end when it was opened:
    // its own trace, appended to the input, is never glued onto the last
    // value.  So with an input of many blocks, whose last block is read
    // after lines of the trace were appended.
    {"TraceAppendedToALargeInput", false,
     alternating(40000, "7", "2")
	 .substr(0, alternating(40000, "7", "2").size() - 1),
     "", ">>kiv_dane.txt", 0, "", repeat(seven_and_two_lines, 20000)},
    {"TraceAppendedToInput", false, "3\n7\n123", "", ">>kiv_dane.txt", 0, "",
     (result_line(7) + result_line(123))},

    // kiv's own notice and trace appended to an input whose last value
    // has no line end, while it waits its turn.  (Behind a launcher that
    // passes standard error on, kiv's own is another file.)
    {"NoticeAndTraceAppendedToInput", true, "3\n7\n2",
     "touch kiv_odp.txt\n" + holding_until_waiting(":", "kiv_dane.txt"),
     ">>kiv_dane.txt 2>&1", 0, "", seven_and_two_lines},
    // So is the notice of an ignored argument, written before the check:
    // it is past the input's end, whether a line end or a value is last.
    {"IgnoredArgumentNoticeAppendedToInput", true, "3\n7\n2", "",
     "data.txt >>kiv_dane.txt 2>&1", 0, "", seven_and_two_lines},
    // And the input ends as it did, so no note says that more follows.
    {"IgnoredArgumentNoticeAfterALineEnd", true, "3\n7\n2\n", "",
     "data.txt 2>>kiv_dane.txt", 0, "",
     "3\n7\n2\nkiv: ignoring \"data.txt\": kiv reads kiv_dane.txt in the "
     "current folder\n",
     std::nullopt, "kiv_dane.txt"},

    // An input changed while the run waits is found so once the lock is
    // had, before any line is appended: another file by its name, or any
    // byte of it that the check read read otherwise now, its size and
    // time changed or not.
    {"ToZero", false, "3 7 2", change_while_waiting("3 7 0"), "", 1,
     nothing_appended, "", ""},
    {"Count", false, "3 7 2", change_while_waiting("1 7 2"), "", 1,
     nothing_appended, "", ""},
    {"Shrank", false, "3 7 2", change_while_waiting("3 7"), "", 1,
     nothing_appended, "", ""},
    {"ValueGrew", false, "3\n7 2\n", change_while_waiting("3\n71 2\n"), "", 1,
     nothing_appended, "", ""},
    // Saved again with the same numbers, as an editor would.
    {"SavedWithCrLf", false, "2\n345", change_while_waiting("2\r\n345"), "", 1,
     nothing_appended, "", ""},
    {"SavedWithAMark", false, "2\n345",
     change_while_waiting(printf_escaped("\xEF\xBB\xBF"
					 "2\n345")),
     "", 1, nothing_appended, "", ""},
    {"Utf16SavedWithCrLf", false, utf16("2\n345", true),
     change_while_waiting(printf_escaped(utf16("2\r\n345", true))), "", 1,
     nothing_appended, "", ""},
    {"Replaced", false, "3 7 2", replace_while_waiting("3 7 2"), "", 1,
     nothing_appended, "", ""},
    // Or none by its name at all: nothing is made in its place.
    {"Removed", false, "3 7 2",
     "touch kiv_odp.txt\n" + holding_until_waiting("mv kiv_dane.txt old"), "",
     1, nothing_appended, std::nullopt, "", "kiv_dane.txt"},
    {"ReplacedByADevice", false, "3 7 2",
     "touch kiv_odp.txt\n" +
	 holding_until_waiting("mv kiv_dane.txt old; ln -s /dev/null "
			       "kiv_dane.txt"),
     "", 1, nothing_appended, "", ""},
    // A result file that comes to name a device while the run waits is
    // written as a device is, without a lock.
    {"ResultFileReplacedByADevice", false, "3 7 2",
     "touch kiv_odp.txt\n" +
	 holding_until_waiting("mv kiv_odp.txt old; ln -s /dev/null "
			       "kiv_odp.txt"),
     "", 0, waiting_notice, "", seven_and_two_trace},
    // And a run that waited holds its input against the fingerprints
    // before its first line whatever its result file has come to be.
    {"ResultFileReplacedByADeviceAndALaterBlockChanged", false,
     alternating(80000, "7", "2"),
     "touch kiv_odp.txt; touch -d @1000000000 kiv_dane.txt\n" +
	 holding_until_waiting(
	     "mv kiv_odp.txt old; ln -s /dev/null kiv_odp.txt; printf 3 | dd "
	     "of=kiv_dane.txt bs=1 seek=150002 conv=notrunc status=none; "
	     "touch -d @1000000000 kiv_dane.txt"),
     "", 1, nothing_appended, "", ""},
    // Of the same size and time: a token that runs on past where a value
    // ended, in UTF-8 and UTF-16 alike; values that read otherwise.
    {"TokenRunsOnOfTheSameSize", false, "3 7 2 5",
     change_while_waiting("3 7 245", true), "", 1, nothing_appended, "", ""},
    {"Utf16TokenRunsOnOfTheSameSize", false, utf16("3 7 2 5", true),
     change_while_waiting(printf_escaped(utf16("3 7 245", true)), true), "", 1,
     nothing_appended, "", ""},
    {"FirstOfManyValuesOfTheSameSize", false, alternating(100, "2", "2"),
     change_while_waiting("101\\n3" + repeat("\\n2", 99) + "\\n", true), "", 1,
     nothing_appended, "", ""},
    {"CountOfTheSameSize", false, "3 7 2", change_while_waiting("x 7 2", true),
     "", 1, nothing_appended, "", ""},
    {"ValueOfTheSameSize", false, "3 7 2", change_while_waiting("3 7 3", true),
     "", 1, nothing_appended, "", ""},
    // Edits of the same size and time that a fingerprint blind to a
    // byte's place would miss: the two words of a pair of the hash
    // swapped, two pairs swapped, the last byte of a pair, a byte after
    // the whole pairs.
    {"SwappedWordsOfTheSameSize", false, "3 1111 22 1111 3",
     change_while_waiting("2 1111 33 1111 2", true), "", 1, nothing_appended,
     "", ""},
    {"SwappedPairsOfTheSameSize", false, "3 1111 2 1111 9\n2 1111 3 1111 9\n",
     change_while_waiting("2 1111 3 1111 9\\n3 1111 2 1111 9\\n", true), "", 1,
     nothing_appended, "", ""},
    {"LastByteOfAPairOfTheSameSize", false, "3 7" + std::string(12, ' ') + "2",
     change_while_waiting("3 7" + std::string(12, ' ') + "3", true), "", 1,
     nothing_appended, "", ""},
    {"ByteAfterTheWholePairsOfTheSameSize", false,
     "3 7" + std::string(13, ' ') + "2",
     change_while_waiting("3 7" + std::string(13, ' ') + "3", true), "", 1,
     nothing_appended, "", ""},
    // A run that waited holds every block the check read against its
    // fingerprint before its first line: one changed in a later block is
    // found before the lines of the first; and no block more than the
    // check read is held against one, when more than it read follows.
    {"LaterBlockOfTheSameSize", false, alternating(80000, "7", "2"),
     "touch kiv_odp.txt; touch -d @1000000000 kiv_dane.txt\n" +
	 holding_until_waiting("printf 3 | dd of=kiv_dane.txt bs=1 "
			       "seek=150002 conv=notrunc status=none; touch -d "
			       "@1000000000 kiv_dane.txt"),
     "", 1, nothing_appended, "", ""},
    {"MoreThanTheCheckReadWhileWaiting", false, "2 7 5" + repeat(" 5", 100000),
     "touch kiv_odp.txt\n" + holding_until_waiting(":"), "", 0,
     waiting_notice + more_follows(1, 2), result_line(7)},
    // So is UTF-16, which is decoded from spans of a block's bytes: each as
    // the check read it, unchanged or changed.
    {"Utf16OfManyBlocksWhileWaiting", false,
     utf16(alternating(40000, "7", "2"), true),
     "touch kiv_odp.txt\n" + holding_until_waiting(":"), "", 0, waiting_notice,
     repeat(seven_and_two_lines, 20000)},
    {"Utf16LaterBlockOfTheSameSize", false,
     utf16(alternating(40000, "7", "2"), true),
     "touch kiv_odp.txt; touch -d @1000000000 kiv_dane.txt\n" +
	 holding_until_waiting("printf 3 | dd of=kiv_dane.txt bs=1 "
			       "seek=150002 conv=notrunc status=none; touch -d "
			       "@1000000000 kiv_dane.txt"),
     "", 1, nothing_appended, "", ""},
    // The same values in another order.
    {"SwappedValuesOfTheSameSize", false, "4\n12 21 33\n",
     change_while_waiting("4\\n21 12 33\\n", true), "", 1, nothing_appended, "",
     ""},
    // Bytes past the input's end as it was opened are never read, whoever
    // wrote them: the run classifies what it checked.
    {"GrewPastItsEnd", false, "3\n7 2", change_while_waiting("3\n7 2345"), "",
     0, waiting_notice, seven_and_two_lines},
    {"MoreAfterTheLastValue", false, "3\n7 2\n",
     change_while_waiting("3\n7 2\n5\n"), "", 0, waiting_notice,
     seven_and_two_lines},

    // Standard output or error kept at the end of the input changes
    // nothing of the rule: the input edited while the run waits is found
    // before any line, and the trace or notice appended after it is never
    // read.
    {"EditedWhileWaitingWithTheTraceKept", false, "3\n7\n2\n",
     change_while_waiting("3\\n8\\n2\\n"), ">>kiv_dane.txt", 1,
     nothing_appended, "", ""},
    {"EditedLongerWhileWaitingWithTheTraceKept", false, "3\n7\n2\n",
     change_while_waiting("3\\n77\\n2\\n"), ">>kiv_dane.txt", 1,
     nothing_appended, "", ""},
    {"EditedWhileWaitingWithTheNoticeKept", true, "3\n7\n2\n",
     change_while_waiting("3\\n8\\n2\\n", false, "kiv_dane.txt"),
     "2>>kiv_dane.txt", 1, "", "", std::string()},
};

INSTANTIATE_TEST_SUITE_P(InputChanged, Scenarios, testing::ValuesIn(changes),
			 scenario_name);

// Why the tests that hold a run still skip behind a launcher: they see
// it stand still by its pipe's state in /proc.
const char held_still[] = "needs a POSIX pipe's state to see the run stand "
			  "still";

// An input of values a line each, the count first, where token starts
// before_edge characters before the character edge, with after values of
// 2 after it; n is the number of values before token.
struct EdgeInput {
	std::string text;
	std::vector<std::string> lines; // the result lines, token's included
	int n;
};

EdgeInput across_the_edge(const std::string &token, std::size_t edge,
			  std::size_t before_edge, int after)
{
	const std::size_t head = 7; // the count: six digits and a line end
	std::string values;
	EdgeInput in;
	in.n = 0;
	for (std::size_t left = edge - before_edge - head; left >= 2;) {
		const bool odd = left == 3;
		values += odd ? "19\n" : "7\n";
		in.lines.push_back(result_line(odd ? 19 : 7));
		left -= odd ? 3 : 2;
		++in.n;
	}
	in.lines.push_back(result_line(std::stoll(token)));
	for (int i = 0; i < after; ++i)
		in.lines.push_back(result_line(2));
	char count[16];
	std::snprintf(count, sizeof count, "%06d\n", in.n + 2 + after);
	in.text = count + values + token + "\n" + repeat("2\n", after);
	return in;
}

std::string first_lines(const std::vector<std::string> &lines, int n)
{
	std::string text;
	for (int i = 0; i < n; ++i)
		text += lines[static_cast<std::size_t>(i)];
	return text;
}

std::string changed_after(long long lines)
{
	return changed + std::to_string(lines) +
	       (lines == 1 ? " result line appended\n"
			   : " result lines appended\n");
}

// The input written over in place while a run stands still in its first
// block, its time given back: the run holds each later block against what
// the check read before any value of it is classified, and says how many
// lines it appended before; a value across a block's edge waits for the
// next block.  What it read already it classifies as it checked it.
TEST(InputChanged, WrittenOverDuringTheRun)
{
	if (launched())
		GTEST_SKIP() << held_still;
	const std::size_t block = block_room;
	struct Case {
		const char *name;
		bool utf16;
		std::size_t before_edge; // of the token 2345
		std::string edit;        // shell, the edge's offset as E
		bool found;
	};
	const std::string in_place = " | dd of=kiv_dane.txt bs=1 seek=$E "
				     "conv=notrunc status=none";
	const Case cases[] = {
	    {"ValueAcrossTheEdge", false, 2, "printf 89" + in_place, true},
	    {"ValueEndingAtTheEdge", false, 4, "printf 6" + in_place, true},
	    {"ValueJustAfterTheEdge", false, 0, "printf 3" + in_place, true},
	    {"ValueAfterTheEdgeCut", false, 2,
	     "truncate -s $((E + 1)) kiv_dane.txt", true},
	    {"LongerAfterTheEdge", false, 2,
	     "head -c $E ref >new; printf '45\\n5\\n' >>new; tail -c +$((E + "
	     "3)) ref >>new; cat new >kiv_dane.txt",
	     true},
	    {"Utf16ValueAcrossTheEdge", true, 1,
	     "printf '8\\0009\\000'" + in_place, true},
	    {"Utf16ValueAcrossTheEdgeCut", true, 1,
	     "truncate -s $((E + 1)) kiv_dane.txt", true},
	    {"AlreadyRead", false, 2,
	     "printf 8" +
		 std::string(
		     " | dd "
		     "of=kiv_dane.txt bs=1 seek=7 conv=notrunc status=none"),
	     false},
	    {"SavedAgainAsItWas", false, 2, "cat ref >kiv_dane.txt", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// In UTF-16 the edge falls after the mark and half a block's
		// characters less one.
		const std::size_t edge = c.utf16 ? (block - 2) / 2 : block;
		const EdgeInput in =
		    across_the_edge("2345", edge, c.before_edge, 100);
		Folder folder;
		folder.write("kiv_dane.txt",
			     c.utf16 ? utf16(in.text, true) : in.text);
		Held held;
		ASSERT_TRUE(folder.hold_lock(held));
		ASSERT_EQ(folder.shell("E=" + std::to_string(block) +
				       "; cp -p kiv_dane.txt ref; " + c.edit +
				       "; touch -r ref kiv_dane.txt"),
			  0);
		const int status = folder.finish(held);
		if (c.found) {
			EXPECT_EQ(status, 1);
			EXPECT_EQ(folder.read("../err"), changed_after(in.n));
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  first_lines(in.lines, in.n));
		} else {
			EXPECT_EQ(status, 0);
			EXPECT_EQ(folder.read("../err"), "");
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  first_lines(in.lines, static_cast<int>(
							    in.lines.size())));
		}
	}
}

// A change found after exactly one line: the result file is a FIFO that
// is full, so that the run stands still appending its first line, while
// the next block is changed; the message counts the one line.
TEST(InputChanged, FoundAfterOneLine)
{
	if (launched())
		GTEST_SKIP() << held_still;
	const std::size_t block = block_room;
	Folder folder;
	folder.write("kiv_dane.txt",
		     "3 7" + std::string(block - 3, ' ') + " 2");
	const fs::path fifo = folder.dir() / "kiv_odp.txt";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
	const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(reader, 0);
	ASSERT_GE(writer, 0);
	std::size_t filled = 0;
	while (write(writer, "x", 1) == 1)
		++filled;
	close(writer);
	const pid_t kiv = folder.spawn("exec " + program_command(false) +
				       " </dev/null >../out 2>../err");
	const std::string wchan = "/proc/" + std::to_string(kiv) + "/wchan";
	ASSERT_TRUE(eventually([&] {
		std::ifstream in(wchan);
		std::string where;
		return std::getline(in, where) &&
		       where.find("pipe_write") != std::string::npos;
	}));
	ASSERT_EQ(folder.shell("cp -p kiv_dane.txt ref; printf 3 | dd "
			       "of=kiv_dane.txt bs=1 seek=" +
			       std::to_string(block + 1) +
			       " conv=notrunc status=none; touch -r ref "
			       "kiv_dane.txt"),
		  0);
	fcntl(reader, F_SETFL, 0);
	std::string got;
	char chunk[4096];
	for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
		got.append(chunk, static_cast<std::size_t>(n));
	close(reader);
	EXPECT_EQ(wait_for(kiv), 1);
	EXPECT_EQ(folder.read("../err"), changed_after(1));
	EXPECT_EQ(got, std::string(filled, 'x') + result_line(7));
	EXPECT_EQ(folder.read("../out"), trace(7));
}

// Runs that stand still, then go on a random while, the input edited
// meanwhile at random (in place, replaced, cut or grown): each appends all
// its lines, each of a value the file held when it was checked, or says
// that it changed, counting truly the lines it appended.
TEST(InputChanged, EditedAtRandomDuringRuns)
{
	if (launched())
		GTEST_SKIP() << held_still;
	std::mt19937 random(20270102);
	const auto below = [&random](std::size_t n) {
		return std::uniform_int_distribution<std::size_t>(0, n - 1)(
		    random);
	};
	const char *const values[] = {"7",           "2",   "19",  "2345",
				      "-2147483648", "145", "+007"};
	for (int round = 0; round < 24; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		const int count = 30000 + static_cast<int>(below(10000));
		std::string text = std::to_string(count + 1) + "\n";
		std::vector<std::string> lines;
		for (int i = 0; i < count; ++i) {
			const auto &v = values[below(std::size(values))];
			text += std::string(v) + (below(4) ? "\n" : " ");
			lines.push_back(result_line(std::stoll(v)));
		}
		Folder folder;
		folder.write("kiv_dane.txt", text);
		Held held;
		ASSERT_TRUE(folder.hold_lock(held));
		char chunk[4096];
		for (std::size_t left = below(400000); left > 0;) {
			const ssize_t got = ::read(
			    held.out, chunk, std::min(left, sizeof chunk));
			if (got <= 0)
				break;
			left -= static_cast<std::size_t>(got);
		}
		const fs::path input = folder.dir() / "kiv_dane.txt";
		const std::size_t at = below(text.size());
		std::string edited = text;
		switch (round % 4) {
		case 0: { // in place
			std::fstream file(input, std::ios::in | std::ios::out |
						     std::ios::binary);
			file.seekp(static_cast<std::streamoff>(at));
			file << "9";
			break;
		}
		case 1: // replaced
			edited[at] = edited[at] == '9' ? '8' : '9';
			folder.write("new", edited);
			fs::rename(folder.dir() / "new", input);
			break;
		case 2: // cut
			fs::resize_file(input, at);
			break;
		default: // grown
			edited.insert(at, "5 ");
			std::ofstream(input, std::ios::binary | std::ios::trunc)
			    << edited;
		}
		const int status = folder.finish(held);
		const std::string err = folder.read("../err").value_or("");
		int appended = count;
		if (status != 0) {
			EXPECT_EQ(status, 1);
			const std::string before = changed;
			ASSERT_TRUE(starts_with(err, before)) << err;
			appended = std::stoi(err.substr(before.size()));
			EXPECT_EQ(err, changed_after(appended));
		} else {
			EXPECT_EQ(err, "");
		}
		EXPECT_TRUE(folder.read("kiv_odp.txt") ==
			    first_lines(lines, appended))
		    << "the lines are not the first " << appended
		    << " of those checked";
	}
}

} // namespace

namespace
{

// UTF-16 text made of units, in either byte order, for what utf16() cannot
// make: surrogates without their pair, an odd last byte.
std::string units(const std::vector<unsigned> &codes, bool little)
{
	std::string out;
	for (unsigned unit : codes) {
		const char low = static_cast<char>(unit & 0xFF);
		const char high = static_cast<char>(unit >> 8);
		out += little ? std::string{low, high} : std::string{high, low};
	}
	return out;
}

// Each unit of s, ASCII.
std::vector<unsigned> ascii(const std::string &s)
{
	return std::vector<unsigned>(s.begin(), s.end());
}

std::vector<unsigned> operator+(std::vector<unsigned> a,
				const std::vector<unsigned> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The quoted token of a refusal at line 1 that begins with 7.
std::string seven_then(const std::string &shown)
{
	return refusal(1, "not a whole number: \"7" + shown + "\"");
}

const std::string replacement = "\\xef\\xbf\\xbd"; // U+FFFD, shown

// A last block shorter than the one before it: what the one before left
// past the last block's end is never read as part of a value.
TEST(Blocks, LastBlockShorterThanTheOneBefore)
{
	const std::size_t block = block_room;
	std::string input = "3" + std::string(9, ' ') + "5";
	input += std::string(block - input.size(), ' ');
	input += std::string(9, ' ') + "7";
	Folder folder, plain;
	folder.write("kiv_dane.txt", input);
	plain.write("kiv_dane.txt", "3 5 7");
	const Outcome run = folder.run(), want = plain.run();
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, want.out);
	EXPECT_EQ(folder.read("kiv_odp.txt"), plain.read("kiv_odp.txt"));
}

// An input of many blocks, each read by the check and then by the run:
// the fingerprints of all of them are kept.
TEST(Blocks, ManyBlocks)
{
	const int values = 40;
	std::string input = std::to_string(values + 1);
	for (int i = 0; i < values; ++i)
		input += std::string(70000, ' ') + (i % 2 == 0 ? "7" : "2");
	Folder folder;
	folder.write("kiv_dane.txt", input);
	const Outcome run = folder.run();
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, text(repeat(seven_and_two_trace, values / 2)));
	EXPECT_EQ(folder.read("kiv_odp.txt"),
		  text(repeat(seven_and_two_lines, values / 2)));
}

// UTF-16 that does not decode is read with U+FFFD in place of what is
// wrong, as UTF-8 has it; what does is read as its UTF-8.
TEST(Utf16, EverySurrogateCase)
{
	const std::vector<unsigned> mark = {0xFEFF};
	const std::vector<unsigned> two_seven = mark + ascii("2 7");
	// Fills the first read of the input up to its last unit.
	const std::vector<unsigned> to_read_end =
	    mark + ascii("2") + std::vector<unsigned>(32764, ' ') + ascii("7");
	struct {
		const char *name;
		std::vector<unsigned> codes;
		std::string odd_byte; // after the units
		std::string err;
	} cases[] = {
	    {"Pair", two_seven + std::vector<unsigned>{0xD83D, 0xDE00}, "",
	     seven_then("\\xf0\\x9f\\x98\\x80")},
	    {"HighAtTheEnd", two_seven + std::vector<unsigned>{0xD800}, "",
	     seven_then(replacement)},
	    {"HighThenNotLow", two_seven + std::vector<unsigned>{0xD800, 'x'},
	     "", seven_then(replacement + "x")},
	    {"HighThenHighThenLow",
	     two_seven + std::vector<unsigned>{0xD800, 0xD800, 0xDC00}, "",
	     seven_then(replacement + "\\xf0\\x90\\x80\\x80")},
	    {"LoneLow", two_seven + std::vector<unsigned>{0xDC00, ' '}, "",
	     seven_then(replacement)},
	    {"OddLastByte", two_seven, "x", seven_then(replacement)},
	    {"OddByteAfterAHigh", two_seven + std::vector<unsigned>{0xD800},
	     "x", seven_then(replacement + replacement)},
	    // Half a low half after a high: no byte past the input's end is
	    // read as the other half.
	    {"OddHalfOfALowAfterAHigh",
	     two_seven + std::vector<unsigned>{0xD800}, "\xDC",
	     seven_then(replacement + replacement)},
	    // The pair's high half ends one read, its low half begins the
	    // next.
	    {"PairAcrossReads",
	     to_read_end + std::vector<unsigned>{0xD83D, 0xDE00}, "",
	     seven_then("\\xf0\\x9f\\x98\\x80")},
	    // Decoded, the euro sign would end one block and begin the
	    // next: it goes whole to the next.
	    {"CharacterAcrossBlocks",
	     mark + ascii("2") + std::vector<unsigned>(65533, ' ') +
		 ascii("7") + std::vector<unsigned>{0x20AC},
	     "", seven_then("\\xe2\\x82\\xac")},
	};
	for (bool little : {true, false}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(
			    std::string(c.name) +
			    (little ? ", little-endian" : ", big-endian"));
			Folder folder;
			folder.write("kiv_dane.txt",
				     units(c.codes, little) + c.odd_byte);
			const Outcome run = folder.run();
			EXPECT_EQ(run.status, 1);
			EXPECT_EQ(run.err, text(c.err));
			EXPECT_EQ(run.out, "");
		}
	}
}

// Runs kiv on a FIFO that is fed the pieces one at a time, each once the one
// before has been read, so that each read of kiv's takes one piece: its
// exit status, and what it said.
std::pair<int, std::string>
fed_by_pieces(const Folder &folder, const std::vector<std::string> &pieces)
{
	if (folder.shell("mkfifo kiv_dane.txt") != 0)
		return {-1, "cannot make a FIFO"};
	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >../out 2>../err");
	const int fifo =
	    open((folder.dir() / "kiv_dane.txt").c_str(), O_WRONLY | O_CLOEXEC);
	for (const std::string &piece : pieces) {
		int queued = 0;
		if (fifo < 0 ||
		    write(fifo, piece.data(), piece.size()) !=
			static_cast<ssize_t>(piece.size()) ||
		    !eventually([&] {
			    return ioctl(fifo, FIONREAD, &queued) == 0 &&
				   queued == 0;
		    }))
			break;
	}
	close(fifo);
	return {wait_for(pid), folder.read("../err").value_or("")};
}

// A byte-order mark that comes a byte a read of a pipe is still one mark.
TEST(Utf16, MarkSplitOverReads)
{
	for (const std::string &input :
	     {utf16("3\r\n7 2\r\n", true), utf16("3\r\n7 2\r\n", false),
	      std::string("\xEF\xBB\xBF"
			  "3\r\n7 2\r\n")}) {
		SCOPED_TRACE(static_cast<int>(input[0] & 0xFF));
		const std::size_t mark = input[0] == '\xEF' ? 3 : 2;
		std::vector<std::string> pieces;
		for (std::size_t i = 0; i < mark; ++i)
			pieces.push_back(input.substr(i, 1));
		pieces.push_back(input.substr(mark));
		Folder folder;
		EXPECT_EQ(fed_by_pieces(folder, pieces),
			  std::make_pair(0, std::string()));
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  text(seven_and_two_lines));
	}
}

// A pair whose read ends inside its low half waits for the rest of it.
TEST(Utf16, PairSplitInsideItsLowHalf)
{
	for (bool little : {true, false}) {
		SCOPED_TRACE(little ? "little-endian" : "big-endian");
		const std::string pair = units({0xD83D, 0xDE00}, little);
		Folder folder;
		EXPECT_EQ(fed_by_pieces(
			      folder, {units({0xFEFF, '2', ' ', '7'}, little) +
					   pair.substr(0, 3),
				       pair.substr(3)}),
			  std::make_pair(
			      1, text(seven_then("\\xf0\\x9f\\x98\\x80"))));
	}
}

// Line ends that come a read at a time, a read of one byte among them: a CR
// that one read ends and an LF that the next begins are one line end, and
// a line end that the last read brings alone ends the last line.
TEST(Lines, CountedAcrossReads)
{
	struct {
		const char *name;
		std::vector<std::string> pieces;
		std::string err;
	} cases[] = {
	    {"CrThenLf",
	     {"2 ", "\r", "\n7x\n"},
	     refusal(2, "not a whole number: \"7x\"")},
	    {"CrThenText",
	     {"2 ", "\r", "7x\n"},
	     refusal(2, "not a whole number: \"7x\"")},
	    {"LineEndLast",
	     {"5 7 2", "\n"},
	     refusal(1, "count 5 asks for 4 values (one fewer), found 2")},
	    {"TextLast",
	     {"5 7\n", "2"},
	     refusal(2, "count 5 asks for 4 values (one fewer), found 2")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Folder folder;
		EXPECT_EQ(fed_by_pieces(folder, c.pieces),
			  std::make_pair(1, text(c.err)));
	}
}

// Line ends, counted for a refusal: LF, CR LF and a lone CR are one each,
// also where a block of the input ends between or after them.
TEST(Lines, CountedAcrossBlocks)
{
	const std::size_t block = block_room;
	// "2", blanks, the bytes ends at offset at, then the bad token.
	const auto input = [&](std::size_t at, const std::string &ends) {
		return "2" + std::string(at - 1, ' ') + ends + "x";
	};
	struct {
		const char *name;
		std::string input;
		int line;
	} cases[] = {
	    {"Lf", "2\nx", 2},
	    {"CrLf", "2\r\nx", 2},
	    {"LoneCr", "2\rx", 2},
	    {"CrCrLf", "2\r\r\nx", 3},
	    {"LfCr", "2\n\rx", 3},
	    // LFs are counted a byte-wide count a run of 255 bytes: the last
	    // run is 256 line ends, and many runs are all line ends.
	    {"LastRunOf256Lfs",
	     "2" + std::string(254, ' ') + std::string(256, '\n') + "x", 257},
	    {"MoreLfsThanAByteCounts", "2" + std::string(600, '\n') + "x", 601},
	    {"LfAtTheBlockEnd", input(block - 1, "\n"), 2},
	    {"CrLfSplitByTheBlock", input(block - 1, "\r\n"), 2},
	    {"LoneCrAtTheBlockEnd", input(block - 1, "\r"), 2},
	    {"CrLfAtTheBlockStart", input(block, "\r\n"), 2},
	    {"CrThenCrLfSplit", input(block - 2, "\r\r\n"), 3},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Folder folder;
		folder.write("kiv_dane.txt", c.input);
		const Outcome run = folder.run();
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err,
			  text(refusal(c.line, "not a whole number: \"x\"")));
	}
	// The line of the input's end, when it is a line end that ends a
	// block.
	for (const char *end : {"\n", "\r", "\r\n"}) {
		Folder folder;
		const std::string ends = end;
		folder.write("kiv_dane.txt",
			     "5 7 2" + std::string(block - 5 - 1, ' ') + ends);
		const Outcome run = folder.run();
		EXPECT_EQ(run.err,
			  text(refusal(1, "count 5 asks for 4 values (one "
					  "fewer), found 2")))
		    << ends.size();
	}
}

// The walk of every value from 1 to 730, where every walk goes after its
// first step, and of one beyond it with each of their first steps, as a
// thousand times it has, and of those with first steps only large values
// have: a mark beside a value that is not one with the same first step (1
// and 10, 4 and 40), each walk as it is first met and again once kept.
TEST(Walks, EveryValueAfterAStep)
{
	std::vector<long long> values;
	for (long long v = 1; v <= 730; ++v)
		values.insert(values.end(), {v, 1000 * v});
	values.insert(values.end(),
		      {1999999999, 999999999, 1999999998, -1999999999});
	std::string input = std::to_string(2 * values.size() + 1) + "\n", shown,
		    lines;
	for (int round = 0; round < 2; ++round) {
		for (long long v : values) {
			input += std::to_string(v) + "\n";
			shown += trace(v);
			lines += result_line(v);
		}
	}
	Folder folder;
	folder.write("kiv_dane.txt", input);
	const Outcome run = folder.run();
	EXPECT_EQ(run.status, 0);
	EXPECT_TRUE(run.out == text(shown)) << "the walks differ";
	EXPECT_TRUE(folder.read("kiv_odp.txt") == text(lines));
}

} // namespace
