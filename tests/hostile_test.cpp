// Runs that are killed, or fed whatever a generator makes: none may lose or
// half-write a line.  These need POSIX processes and skip behind a
// launcher.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Kills kiv in the middle of a long input and checks that the result file holds a prefix of the
// expected lines, cut only between lines. The million records keep the run busy long enough for
// the signal to reach it.
TEST(Hostile, KilledRunLeavesWholeLines)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	const int records = 1000000;
	Folder folder;
	folder.write("kiv_dane.txt", alternating(records, "7", "2"));

	// The exec makes pid kiv's own, so SIGKILL ends kiv itself and not just a shell around it.
	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >/dev/null");
	const fs::path result = folder.dir() / "kiv_odp.txt";
	std::error_code ec;
	while (!fs::exists(result) || fs::file_size(result, ec) < 4096) {
		// Without this check a run that ended early, short of 4096 bytes, would leave the loop
		// waiting for ever.
		if (waitpid(pid, nullptr, WNOHANG) == pid)
			FAIL() << "the run ended before it could be killed";
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	kill(pid, SIGKILL);
	EXPECT_EQ(wait_for(pid), 128 + SIGKILL);

	const std::string content = *folder.read("kiv_odp.txt");
	ASSERT_FALSE(content.empty());
	EXPECT_EQ(content.back(), '\n');
	const std::vector<std::string> lines = lines_of(content);
	EXPECT_LE(lines.size(), static_cast<std::size_t>(records));
	for (std::size_t i = 0; i < lines.size(); ++i)
		ASSERT_EQ(lines[i], i % 2 == 0 ? "7 | 1" : "2 | 4")
		    << "line " << i;
}

// A token of a generated input, and whether it is a well-formed value.
struct Token {
	std::string text;
	bool number;
	// Means something only when number is true; malformed tokens carry 0.
	long long value;
};

// Draws a value from the whole 32-bit signed range, then picks one of ten spellings; 8 and 9 both
// fall to the default, a small plain value. A well-formed token can still be 0, which the caller
// must refuse as a starting value.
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
		// Up to 39 leading zeros lengthen the token without changing its value.
		return {sign + std::string(pick(40), '0') + digits, true,
			value};
	case 2:
		return {sign + digits, true, value};
	case 3:
		return {sign + std::to_string(2147483648ll + pick(1000000)),
			false, 0};
	case 4:
		// Eleven digits or more, none of them 0, so even the smallest, 11111111111, is beyond 32
		// bits.
		return {std::string(11 + pick(100000), "123456789"[pick(9)]),
			false, 0};
	case 5: {
		char junk;
		do
			junk = static_cast<char>(pick(256));
		// A digit would only make another number and a space would end the token, so both are
		// drawn again.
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

// None is empty, so neighbouring tokens can't run together.
const char *const spaces[] = {" ", "\n", "\r\n", "\t", "  \v\f", "\n\n"};

class Generated : public testing::TestWithParam<int>
{
};

// Every run ends, and either classifies every record or changes nothing.
TEST_P(Generated, InputsEndCleanly)
{
	if (launched())
		GTEST_SKIP() << "too many runs for a launcher";
	// The seed fixes the whole sequence, so the seed and round in a failure's trace are enough to
	// repeat it.
	std::mt19937 random(GetParam());
	for (int round = 0; round < 400; ++round) {
		std::vector<Token> tokens;
		const int count = static_cast<int>(random() % 12);
		tokens.push_back(
		    random() % 8 == 0
			? random_token(random)
			: Token{std::to_string(count), true, count});
		// Chosen apart from count, so an input may have too few values, just enough or some left
		// over.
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
		// The first number counts itself: "3 7 2" has three tokens and two values. Testing for at
		// least 1 comes first, as a negative number would turn huge in the cast.
		bool valid =
		    tokens[0].number && tokens[0].value >= 1 &&
		    tokens.size() >= static_cast<std::size_t>(tokens[0].value);
		// Tokens past the count aren't looked at, so junk there leaves the input valid.
		for (long long i = 1; valid && i < tokens[0].value; ++i)
			valid = tokens[i].number && tokens[i].value != 0;

		Folder folder;
		folder.write("kiv_dane.txt", input);
		const bool result_exists = random() % 2 == 0;
		if (result_exists)
			folder.write("kiv_odp.txt", "1 | 1\n");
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
				note =
				    "kiv: kiv_dane.txt:" +
				    std::to_string(
					1 + std::count(input.begin(),
						       input.begin() +
							   static_cast<long>(
							       starts[counted]),
						       '\n')) +
				    ": note: more values follow the " +
				    std::to_string(counted - 1) +
				    " counted; the first number is one more "
				    "than the count of values\n";
			EXPECT_EQ(run.err, note);
			std::vector<std::string> lines =
			    lines_of(*folder.read("kiv_odp.txt"));
			if (result_exists)
				lines.erase(lines.begin());
			ASSERT_EQ(lines.size(), static_cast<std::size_t>(
						    tokens[0].value - 1));
			for (std::size_t i = 0; i < lines.size(); ++i) {
				// Built from the value, not the token's text, so "+007" must come out as 7.
				const std::string b =
				    std::to_string(tokens[i + 1].value);
				EXPECT_TRUE(lines[i] == b + " | 1" ||
					    lines[i] == b + " | 4")
				    << lines[i];
			}
		} else {
			EXPECT_EQ(run.out, "");
			EXPECT_EQ(run.err.rfind("kiv: kiv_dane.txt:", 0), 0u)
			    << run.err;
			EXPECT_EQ(
			    std::count(run.err.begin(), run.err.end(), '\n'), 1)
			    << run.err;
			// A refused input must leave an earlier result as it was, and create none where there
			// was none.
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  result_exists
				      ? std::optional<std::string>("1 | 1\n")
				      : std::nullopt);
		}
	}
}

// Seeds 1 to 8, as Range leaves out its end.
INSTANTIATE_TEST_SUITE_P(Seeds, Generated, testing::Range(1, 9));

} // namespace
