// The program's behaviour as a table of inputs and everything each run
// leaves: standard output, the result file, standard error and exit status.

#include "harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{

struct Classified {
	const char *name;
	std::string input;
	std::string trace;
	std::string lines;
	std::string err = ""; // a note, as more_follows() gives it
};

// The note on what follows the counted values.
std::string more_follows(int line, int counted)
{
	return "kiv: kiv_dane.txt:" + std::to_string(line) +
	       ": note: more values follow the " + std::to_string(counted) +
	       " counted; the first number is one more than the count of "
	       "values\n";
}

const Classified classified[] = {
    // One record each.
    {"Seven", "2\n7\n", "7\n49\n97\n130\n10\n1\n\n1\n", "7 | 1\n"},
    {"Two", "2\n2\n", "2\n4\n\n16\n", "2 | 4\n"},
    {"FourIsItsOwnEnd", "2\n4\n", "4\n\n16\n", "4 | 4\n"},
    {"OneIsItsOwnEnd", "2\n1\n", "1\n\n1\n", "1 | 1\n"},
    {"Nineteen", "2\n19\n", "19\n82\n68\n100\n1\n\n1\n", "19 | 1\n"},
    {"ThreeWalksTheCycle", "2\n3\n",
     "3\n9\n81\n65\n61\n37\n58\n89\n145\n42\n20\n4\n\n16\n", "3 | 4\n"},
    {"NegativeSeven", "2\n-7\n", "-7\n49\n97\n130\n10\n1\n\n1\n", "-7 | 1\n"},
    {"Largest", "2\n2147483647\n",
     "2147483647\n260\n40\n16\n37\n58\n89\n145\n42\n20\n4\n\n16\n",
     "2147483647 | 4\n"},
    {"Smallest", "2\n-2147483648\n",
     "-2147483648\n275\n78\n113\n11\n2\n4\n\n16\n", "-2147483648 | 4\n"},

    // The count is one more than the records, and what follows them is
    // never looked at.
    {"CountOneHasNoRecords", "1\n", "", ""},
    {"CountOneIgnoresTheRest", "1 junk 0 99999999999", "", "",
     more_follows(1, 0)},
    {"TwoRecordsOfThree", "3 7 2 5", "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n",
     "7 | 1\n2 | 4\n", more_follows(1, 2)},
    {"JunkAfterTheRecords", "3 7 2 x\x01",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n",
     more_follows(1, 2)},
    {"OnlySpaceAfterTheRecords", "3 7 2 \n\t\r\n",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n"},

    // Walks that meet again go on the same way.
    {"SharedWalk", "4 49 7 -70",
     "49\n97\n130\n10\n1\n\n1\n7\n49\n97\n130\n10\n1\n\n1\n-70\n49\n97\n130\n"
     "10\n1\n\n1\n",
     "49 | 1\n7 | 1\n-70 | 1\n"},

    // Any white space, signs, leading zeros and a byte-order mark.
    {"OnSeparateLines", "3\n7\n2\n5\n",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n",
     more_follows(4, 2)},
    {"BlanksAndTabs", "  3 \t\t7    2\t5",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n",
     more_follows(1, 2)},
    {"WindowsLineEnds", "3\r\n7\r\n2\r\n5\r\n",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n",
     more_follows(4, 2)},
    {"EveryKindOfSpace", "\v3\f7\r2\n\t5",
     "7\n49\n97\n130\n10\n1\n\n1\n2\n4\n\n16\n", "7 | 1\n2 | 4\n",
     more_follows(3, 2)},
    {"TheCountOfValuesNotOneMore", "2\n7 2\n", "7\n49\n97\n130\n10\n1\n\n1\n",
     "7 | 1\n", more_follows(2, 1)},
    {"PlusSigns", "+2 +7", "7\n49\n97\n130\n10\n1\n\n1\n", "7 | 1\n"},
    {"LeadingZeros", "0002 -0000000000000000000000000000000000000000007",
     "-7\n49\n97\n130\n10\n1\n\n1\n", "-7 | 1\n"},
    {"ByteOrderMark",
     "\xEF\xBB\xBF"
     "2\r\n7\r\n",
     "7\n49\n97\n130\n10\n1\n\n1\n", "7 | 1\n"},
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

struct Step {
	const char *name;
	std::string value;
	std::string sum;
};

// A record's second line of trace is the sum of the squares of the digits
// of its starting value, unless the value is 1 or 4 itself (see above).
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

TEST_P(SumsDigitSquares, AsSecondLine)
{
	const Step &s = GetParam();
	Folder folder;
	folder.write("kiv_dane.txt", "2 " + s.value);
	Outcome run = folder.run();
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.out.substr(0, text(s.value + "\n" + s.sum + "\n").size()),
		  text(s.value + "\n" + s.sum + "\n"));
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

const Refused refused[] = {
    {"NoInputFile", std::nullopt, ""},
    {"EmptyFile", "", "kiv_dane.txt:1: no count"},
    {"OnlySpace", "\n\n \t\n", "kiv_dane.txt:3: no count"},
    {"CountNotANumber", "abc 7", "kiv_dane.txt:1: not a whole number: \"abc\""},
    {"CountZero", "0 7", "kiv_dane.txt:1: count 0 is below 1"},
    {"CountNegative", "\n-3 7", "kiv_dane.txt:2: count -3 is below 1"},
    {"CountOutOfRange", "4294967298 7",
     "kiv_dane.txt:1: out of range: \"4294967298\""},
    {"TrailingJunk", "3\n7\n2x\n",
     "kiv_dane.txt:3: not a whole number: \"2x\""},
    {"LoneCarriageReturnsEndLines", "3\r7\r2x\r",
     "kiv_dane.txt:3: not a whole number: \"2x\""},
    {"CrLfEndsOneLine", "3\r\n\r\n7\r\n2x\r\n",
     "kiv_dane.txt:4: not a whole number: \"2x\""},
    {"TooFewValuesAfterCrLf", "5\r\n7\r\n2\r\n",
     "kiv_dane.txt:3: expected 4 starting values, found 2"},
    {"TooManyDigitsThenJunk", "2 99999999999x",
     "kiv_dane.txt:1: not a whole number: \"99999999999x\""},
    {"Exponent", "2 1e3", "kiv_dane.txt:1: not a whole number: \"1e3\""},
    {"Hexadecimal", "2 0x10", "kiv_dane.txt:1: not a whole number: \"0x10\""},
    {"Fraction", "2 2.5", "kiv_dane.txt:1: not a whole number: \"2.5\""},
    {"LoneMinus", "2 -", "kiv_dane.txt:1: not a whole number: \"-\""},
    {"LonePlus", "2 + 7", "kiv_dane.txt:1: not a whole number: \"+\""},
    {"DoubleSign", "2 --7", "kiv_dane.txt:1: not a whole number: \"--7\""},
    {"JustAboveRange", "2 2147483648",
     "kiv_dane.txt:1: out of range: \"2147483648\""},
    {"JustBelowRange", "2 -2147483649",
     "kiv_dane.txt:1: out of range: \"-2147483649\""},
    {"LongRunOfDigits", "2 " + std::string(100000, '9'),
     "kiv_dane.txt:1: out of range: \"" + std::string(32, '9') + "\"..."},
    {"ControlBytesEscaped", "2 7\x1b[2J\"\\\xff",
     "kiv_dane.txt:1: not a whole number: \"7\\x1b[2J\\\"\\\\\\xff\""},
    {"NulByte", std::string("2 7\0", 4),
     "kiv_dane.txt:1: not a whole number: \"7\\x00\""},
    {"HalfAByteOrderMark",
     "\xEF\xBB"
     "2 7",
     "kiv_dane.txt:1: not a whole number: \"\\xef\\xbb2\""},
    {"TooFewValues", "5\n7\n2\n",
     "kiv_dane.txt:3: expected 4 starting values, found 2"},
    {"NoValueAtAll", "2", "kiv_dane.txt:1: expected 1 starting value, found 0"},
    {"StartingValueZero", "3 7\n-0",
     "kiv_dane.txt:2: starting value 0 never reaches 1 or 4"},
    {"FaultPastTheFirstBlocks", "100001\n" + repeat("7\n", 70000) + "x\n",
     "kiv_dane.txt:70002: not a whole number: \"x\""},
    {"FaultAfterGoodRecords", "5 7 2 7 x",
     "kiv_dane.txt:1: not a whole number: \"x\""},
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
	const std::string old = "3 | 4\n";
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

// --help and --version are answered, and no file is read or written; any
// other argument is ignored.
TEST(Arguments, HelpAndVersionTouchNoFile)
{
	struct {
		std::string args;
		std::string out_starts;
		int records; // run on the input, or not at all
	} cases[] = {
	    {"--version", "kiv " KIV_VERSION "\n", 0},
	    {"--help", "usage: kiv [--help | --version]\n\nReads kiv_dane.txt",
	     0},
	    {"extra --help", "usage: kiv", 0},
	    {"--helpx", "7\n49\n", 1},
	    {"-h", "7\n49\n", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		Folder folder;
		folder.write("kiv_dane.txt", "2 7");
		const Outcome run = folder.run(c.args);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.out.substr(0, text(c.out_starts).size()),
			  text(c.out_starts));
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  c.records
			      ? std::optional<std::string>(text("7 | 1\n"))
			      : std::nullopt);
	}
}

} // namespace
