// Runs the built kiv in a folder of its own and collects all it leaves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The program runs behind a launcher, such as wine, and so not as a plain
// POSIX process.
bool launched();

// s with each line end as the program under test writes it.
std::string text(const std::string &s);

// The shell words that start the program under test.
std::string program_command();

struct Outcome {
	int status; // exit status, or 128 + the signal that ended it
	std::string out;
	std::string err;
};

// A fresh temporary folder, removed with everything in it at the end.
class Folder
{
      public:
	Folder();
	~Folder();
	Folder(const Folder &) = delete;
	Folder &operator=(const Folder &) = delete;

	// The folder kiv runs in.
	std::filesystem::path dir() const;
	void write(const std::string &name, const std::string &content) const;
	// The content of a file in dir(), or nothing when there is no such
	// file.
	std::optional<std::string> read(const std::string &name) const;
	// Runs kiv in dir(), ending it if it hangs.  redirect is added to the
	// shell command, as in ">/dev/full".
	Outcome run(const std::string &redirect = "") const;

      private:
	std::filesystem::path root;
};
