// Hostile conditions: whatever a generator makes of an input, and whatever
// little memory there is, a run ends cleanly, and either does all its work
// or changes nothing.  These need POSIX processes and limits, and skip
// behind a launcher.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace
{

// A token of a generated input, and whether it is a well-formed value.
struct Token {
	std::string text;
	bool number;
	long long value;
};

Token random_token(std::mt19937 &random)
{
	auto pick = [&](int n) { return static_cast<int>(random() % n); };
	const long long value =
	    static_cast<long long>(random() % 4294967296ull) - 2147483648ll;
	const std::string sign = value < 0 ? "-" : pick(2) ? "+" : "";
	const std::string digits = std::to_string(value < 0 ? -value : value);
	switch (pick(10)) {
	case 0:
		return {"0", true, 0};
	case 1:
		return {sign + std::string(pick(40), '0') + digits, true,
			value};
	case 2:
		return {sign + digits, true, value};
	case 3:
		return {sign + std::to_string(2147483648ll + pick(1000000)),
			false, 0};
	case 4:
		return {std::string(11 + pick(100000), "123456789"[pick(9)]),
			false, 0};
	case 5: {
		char junk;
		do
			junk = static_cast<char>(pick(256));
		while ((junk >= '0' && junk <= '9') || junk == ' ' ||
		       (junk >= '\t' && junk <= '\r'));
		return {sign + digits + junk, false, 0};
	}
	case 6:
		return {std::string(1, "-+xe.\x01\x7f\xff"[pick(8)]), false, 0};
	case 7:
		return {sign + digits + ".5", false, 0};
	default: {
		const long long small = 1 + pick(1000);
		return {std::to_string(small), true, small};
	}
	}
}

Token small_value(std::mt19937 &random)
{
	const long long value = 1 + random() % 99;
	return {std::to_string(value), true, value};
}

const char *const spaces[] = {" ", "\n", "\r\n", "\t", "  \v\f", "\n\n"};

class Generated : public testing::TestWithParam<int>
{
};

// Every run ends, and either classifies every record or changes nothing.
TEST_P(Generated, InputsEndCleanly)
{
	if (launched())
		GTEST_SKIP() << "too many runs for a launcher";
	std::mt19937 random(GetParam());
	for (int round = 0; round < 400; ++round) {
		std::vector<Token> tokens;
		const int count = static_cast<int>(random() % 12);
		tokens.push_back(
		    random() % 8 == 0
			? random_token(random)
			: Token{std::to_string(count), true, count});
		const int values = static_cast<int>(random() % 14);
		for (int i = 0; i < values; ++i)
			tokens.push_back(random() % 4 == 0
					     ? random_token(random)
					     : small_value(random));

		std::string input;
		std::vector<std::size_t> starts;
		for (const Token &t : tokens) {
			starts.push_back(input.size());
			input += t.text + spaces[random() % std::size(spaces)];
		}
		bool valid =
		    tokens[0].number && tokens[0].value >= 1 &&
		    tokens.size() >= static_cast<std::size_t>(tokens[0].value);
		for (long long i = 1; valid && i < tokens[0].value; ++i)
			valid = tokens[i].number && tokens[i].value != 0;

		Folder folder;
		folder.write("kiv_dane.txt", input);
		const bool result_exists = random() % 2 == 0;
		if (result_exists)
			folder.write("kiv_odp.txt", result_line(1));
		Outcome run = folder.run();
		SCOPED_TRACE("seed " + std::to_string(GetParam()) + " round " +
			     std::to_string(round));
		ASSERT_EQ(run.status, valid ? 0 : 1) << run.err;
		if (valid) {
			// A note names the line of what follows the count's
			// values; no space here is a lone CR.
			const auto counted =
			    static_cast<std::size_t>(tokens[0].value);
			std::string note;
			if (tokens.size() > counted)
				note = more_follows(
				    1 + static_cast<int>(
					    std::count(input.begin(),
						       input.begin() +
							   static_cast<long>(
							       starts[counted]),
						       '\n')),
				    static_cast<int>(counted));
			EXPECT_EQ(run.err, note);
			std::vector<std::string> lines =
			    lines_of(*folder.read("kiv_odp.txt"));
			if (result_exists)
				lines.erase(lines.begin());
			ASSERT_EQ(lines.size(), static_cast<std::size_t>(
						    tokens[0].value - 1));
			for (std::size_t i = 0; i < lines.size(); ++i) {
				EXPECT_EQ(lines[i],
					  result_text(tokens[i + 1].value));
			}
		} else {
			EXPECT_EQ(run.out, "");
			EXPECT_EQ(run.err.rfind("kiv: kiv_dane.txt:", 0), 0u)
			    << run.err;
			EXPECT_EQ(
			    std::count(run.err.begin(), run.err.end(), '\n'), 1)
			    << run.err;
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  result_exists ? std::optional<std::string>(
						      result_line(1))
						: std::nullopt);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Seeds, Generated, testing::Range(1, 9));

// Whatever little memory there is, a run either does its work or says it
// is out of memory; it never aborts or leaves a part of a line.  The
// limits tried lie just below the least the program itself needs here.
TEST(Memory, LowMemory)
{
	if (sanitized)
		GTEST_SKIP() << "AddressSanitizer needs more address space";
	if (launched())
		GTEST_SKIP() << "needs a POSIX memory limit";
	const auto run_within = [](int kib, std::string &result) {
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		// The limit is kiv's alone: kiv needs less than the commands
		// that start it.
		const Outcome run = folder.run_command(
		    "prlimit --as=" + std::to_string(kib * 1024) + " " +
		    program_command());
		result = folder.read("kiv_odp.txt").value_or("");
		return run;
	};
	std::string result;
	int enough = 1 << 20, too_little = 256;
	while (enough - too_little > 40) {
		const int middle = (enough + too_little) / 2;
		(run_within(middle, result).status == 0 ? enough : too_little) =
		    middle;
	}
	int short_of_memory = 0;
	for (int kib = enough - 2000; kib <= enough + 200; kib += 20) {
		SCOPED_TRACE(std::to_string(kib) + " KiB, " +
			     std::to_string(enough) + " KiB enough");
		const Outcome run = run_within(kib, result);
		if (run.status == 126 || run.status == 127)
			continue; // too little to start at all
		if (run.status == 0) {
			EXPECT_EQ(result, seven_and_two_lines);
			continue;
		}
		++short_of_memory;
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, "kiv: out of memory\n");
		EXPECT_TRUE(result == "" || result == result_line(7) ||
			    result == seven_and_two_lines)
		    << result;
	}
	EXPECT_GT(short_of_memory, 0) << "no limit was tight enough to test";
}

// Under a small stack, where sh and cat run, kiv runs as usual: a failure's
// message takes no room in the frames of the record loop.
TEST(Memory, SmallStack)
{
	if (sanitized)
		GTEST_SKIP() << "AddressSanitizer needs a larger stack";
	if (launched())
		GTEST_SKIP() << "needs a POSIX stack limit";
	for (const std::string &input :
	     {seven_and_two, std::string("3 7 2x")}) {
		SCOPED_TRACE(input);
		Folder folder;
		folder.write("kiv_dane.txt", input);
		const bool good = input == seven_and_two;
		const Outcome run = folder.run_command(
		    "sh -c 'ulimit -s 64 && exec \"$0\"' " + program_command());
		EXPECT_EQ(run.status, good ? 0 : 1);
		EXPECT_EQ(run.out, good ? seven_and_two_trace : "");
		EXPECT_EQ(run.err,
			  good ? "" : refusal(1, "not a whole number: \"2x\""));
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  good ? std::optional<std::string>(seven_and_two_lines)
			       : std::nullopt);
	}
}

} // namespace
