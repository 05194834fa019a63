#include "harness.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

static std::string setting(const char *name, const char *built)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : built;
}

static const std::string program = setting("KIV_PROGRAM", KIV_PROGRAM);
static const std::string launcher = setting("KIV_LAUNCHER", KIV_LAUNCHER);
static const bool crlf = setting("KIV_CRLF", KIV_CRLF ? "1" : "0") == "1";

static std::string shell_quote(const std::string &s)
{
	std::string quoted = "'";
	for (char ch : s)
		quoted +=
		    ch == '\'' ? std::string("'\\''") : std::string(1, ch);
	return quoted + "'";
}

static std::string slurp(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

bool launched()
{
	return !launcher.empty();
}

std::string text(const std::string &s)
{
	if (!crlf)
		return s;
	std::string converted;
	for (char ch : s)
		converted +=
		    ch == '\n' ? std::string("\r\n") : std::string(1, ch);
	return converted;
}

std::string program_command()
{
	return launcher + (launched() ? " " : "") + shell_quote(program);
}

Folder::Folder()
{
	std::string pattern =
	    (fs::temp_directory_path() / "kiv-XXXXXX").string();
	if (mkdtemp(pattern.data()) == nullptr)
		throw std::runtime_error("cannot make a temporary folder");
	root = pattern;
	fs::create_directory(dir());
}

Folder::~Folder()
{
	std::error_code ignored;
	fs::permissions(dir(), fs::perms::owner_all, ignored);
	fs::remove_all(root, ignored);
}

fs::path Folder::dir() const
{
	return root / "work";
}

void Folder::write(const std::string &name, const std::string &content) const
{
	std::ofstream(dir() / name, std::ios::binary) << content;
}

std::optional<std::string> Folder::read(const std::string &name) const
{
	if (!fs::exists(fs::symlink_status(dir() / name)))
		return std::nullopt;
	return slurp(dir() / name);
}

Outcome Folder::run(const std::string &redirect) const
{
	const std::string command =
	    "cd " + shell_quote(dir().string()) + " && timeout -s KILL 120 " +
	    program_command() + " </dev/null >" +
	    shell_quote((root / "out").string()) + " 2>" +
	    shell_quote((root / "err").string()) + " " + redirect;
	const int wait_status = std::system(command.c_str());
	Outcome run;
	run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
	run.out = slurp(root / "out");
	run.err = slurp(root / "err");
	return run;
}
