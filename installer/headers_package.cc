/*
 * Builds a gzipped tarball of kernel headers for module builds. createKernelHeadersPackage first
 * picks a source directory: the configured kernelDir, or else the first of three standard paths
 * that holds both .config and Makefile, each tried by checkForSource under a temporary chdir. It
 * then makes a private temp directory, checks for the needed tools and runs the shell command from
 * packageCommand. It sets the shared tempDir and tarballPath, and returns 0 on success or 1 on any
 * failure.
 */
#include "installer/headers_package.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "installer/scripts.h"
#include "installer/state.h"
#include "setup/command.h"
#include "setup/files.h"
#include "setup/log.h"
#include "setup/output.h"
#include "setup/settings.h"
#include "setup/fs/unique_fd.h"

namespace {

// getcwd fails when the current directory's path does not fit in these bytes, and checkForSource
// then stops the run with fatalError.
constexpr std::size_t kCurrentDirBufferSize = 20480;
constexpr const char* kObjtoolMember = "tools/objtool/objtool";

// Changes back to the saved directory when the test is done.
class DirectoryReturn {
 public:
  explicit DirectoryReturn(std::string saved) : saved_(std::move(saved)) {}
  // A failed return is only logged, since a destructor cannot report it; later relative paths
  // would then resolve from the checked directory.
  ~DirectoryReturn() {
    if (::chdir(saved_.c_str()) != 0) printDebug("could not return to %s", saved_.c_str());
  }

 private:
  std::string saved_;
};

}  // namespace

// Names the copy of /proc/version inside the tarball's tmp directory, which differs when the
// headers came from kernelDir. The name with a leading '/' still lands in tmp, because the command
// writes it to %s/tmp/%s.
const char* procVersionCopyName(bool fromKernelDir) {
  return fromKernelDir ? "/tavrik-proc-version-dont-use" : "tavrik-proc-version";
}

std::string packageCommand(const std::string& headerDir, const std::string& tarPath, const std::string& extraFile,
                           const std::string& tempDirectory, const char* copyName, bool withObjtool) {
  // The single-quoted places hold paths under the mkdtemp directory, which
  // are made only of safe characters. The shell's cd would look a relative
  // directory up in CDPATH and take a leading '-' as an option; with "./"
  // in front it enters the directory that was checked.
  std::string dir = shellQuote(!headerDir.empty() && headerDir[0] == '/' ? headerDir : "./" + headerDir);
  std::string temp = shellQuote(tempDirectory);
  // When present, the objtool program joins tar's member list after ./arch as "
  // ./tools/objtool/objtool"; otherwise nothing is added.
  std::string objtool = withObjtool ? std::string(" ./") + kObjtoolMember : std::string();
  // First tars the main directories, following links and skipping build products. It then appends
  // every Kconfig, Makefile, .config, Module.symvers and asm-offsets.s found below them. From the
  // temp directory it adds tmp with the /proc/version copy and gzips the result into tarPath.gz.
  // The subshell's status is that of its last command, gzip.
  return formatNarrow(
      "(cd %s && tar -chf '%s' %s  --exclude \"*.o\" --exclude \"*.ko\" --exclude \"*.defconfigs\"  --exclude "
      "vmlinux.bin --exclude setup.elf --exclude bzImage   ./include ./scripts ./security ./arch%s; find . -follow "
      "\\( -name 'Kconfig*' -o -name 'Makefile*' -o -name '.config' -o -name 'Module.symvers' -o -name "
      "'asm-offsets.s' \\) -print0 | xargs -0 tar -uhf '%s'; mkdir %s/tmp && cd %s && cat /proc/version > "
      "%s/tmp/%s && tar -uhf '%s' ./tmp; gzip '%s') 2>/dev/null",
      dir.c_str(), tarPath.c_str(), extraFile.c_str(), objtool.c_str(), tarPath.c_str(),
      temp.c_str(), temp.c_str(), temp.c_str(),
      copyName, tarPath.c_str(), tarPath.c_str());
}

// Opens relative to the current directory, so checkForSource calls it only after chdir.
int requireFile(const char* path) {
  UniqueFile file(std::fopen(path, "r"));
  if (file) return 1;
  printPlain("Unable to find a '%s'. This file is required to build a kernel module\n", path);
  return 0;
}

int checkForSource(const char* directory) {
  logMessage(1, "Checking '%s' for kernel headers", directory);
  std::vector<char> saved(kCurrentDirBufferSize);
  if (!::getcwd(saved.data(), saved.size())) fatalError("Unable to get current directory");
  printDebug("chdir %s", directory);
  int result = 0;
  // The saved directory is restored only when chdir succeeded; back restores it as the function
  // returns, after result is computed.
  if (::chdir(directory) == 0) {
    DirectoryReturn back(saved.data());
    // The && skips the Makefile check and its message when .config is missing.
    result = requireFile(".config") && requireFile("Makefile") ? 1 : 0;
    printDebug("checkForSource: %d", result);
    return result;
  }
  printDebug("checkForSource: %d", result);
  return result;
}

int commandInPath(const char* name) {
  // The name is shell-quoted because it lands in a command line; success means which found it.
  return commandSucceeded(runCommand(formatNarrow("which %s", shellQuote(name).c_str()))) ? 1 : 0;
}

int isRegularFile(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) ? 1 : 0;
}

int createKernelHeadersPackage() {
  printPlainLine("Creating kernel headers package");
  // The shared systemUname supplies the release and machine used in the candidate paths.
  if (::uname(&systemUname) != 0) return 1;

  std::string headerDir;
  const bool fromKernelDir = kernelDir.has_value();
  const char* copyName = procVersionCopyName(fromKernelDir);
  if (fromKernelDir) {
    // A kernelDir too long for a path buffer is refused without any message.
    if (kernelDir->size() >= kPathBufferSize) return 1;
    headerDir = *kernelDir;
    if (!checkForSource(headerDir.c_str())) {
      logMessage(0, "Unable to find a valid source directory.\n");
      logMessage(0, "Please install the kernel headers for your operating system.\n");
      printKernelHeaderHint();
      return 1;
    }
  } else {
    const std::string candidates[] = {
        formatNarrow("/lib/modules/%s/source/", systemUname.release),
        formatNarrow("/usr/src/kernels/%s-%s/", systemUname.release, systemUname.machine),
        formatNarrow("/lib/modules/%s/build/", systemUname.release),
    };
    for (const std::string& candidate : candidates) {
      if (checkForSource(candidate.c_str())) {
        headerDir = candidate;
        break;
      }
    }
    if (headerDir.empty()) {
      logMessage(0, "Unable to find a valid source directory.\n");
      logMessage(0, "Please install the kernel headers for your operating system.\n");
      return 1;
    }
  }
  logMessage(1, "Found headers in '%s'", headerDir.c_str());

  std::string tempTemplate = "/tmp/tavrik-kestrin.XXXXXX";
  // mkdtemp replaces the XXXXXX in the string's own buffer, so tempTemplate then names the created
  // directory.
  if (!::mkdtemp(tempTemplate.data())) {
    logMessage(0, "Could not create temp dir %s", "/tmp/tavrik-kestrin.XXXXXX");
    return 1;
  }
  tempDir = tempTemplate;
  tarballPath = *tempDir + "/kernel-headers.tar";

  for (const char* command : {"cp", "tar", "find", "gzip", "mkdir"}) {
    if (!commandInPath(command)) {
      logMessage(0, "Unable to find the command %s in your PATH", command);
      return 1;
    }
  }
  // When the file is absent, the empty text leaves only an extra blank in tar's member list.
  std::string extraFile = pathExists("/boot/kernel.h") ? "/boot/kernel.h" : "";
  // kbuild runs objtool on every object of an external module when the
  // kernel's configuration enables it; without the program no module of
  // such a kernel builds from the package.
  struct stat objtool {};
  bool withObjtool = ::stat((headerDir + "/" + kObjtoolMember).c_str(), &objtool) == 0 && S_ISREG(objtool.st_mode);

  printPlainLine("Compressing...");
  std::string tarPath = tarballPath;
  std::string command = packageCommand(headerDir, tarPath, extraFile, *tempDir, copyName, withObjtool);
  printDebug("tar: %s", command.c_str());
  // gzip replaces the tar with the .gz file, so the shared tarballPath names the compressed file.
  // It is set before the command runs, whatever the outcome.
  tarballPath = tarPath + ".gz";
  int status = runCommand(command);
  if (!commandSucceeded(status)) {
    printPlain("Gathering required information failed (%s).\n", std::strerror(errno));
    printPlainLine("To check:");
    printPlainLine("\tDisk space in /tmp");
    printPlain("\tFiles in '%s'\n", headerDir.c_str());
    return 1;
  }
  return 0;
}
