// info, check and geojson over several layers: the arguments may name
// layers, folders of layers, patterns (for shells that leave them to the
// program, or quoted ones), and zips of several layers.  Each layer is
// unpacked (when zipped) in its turn and its private files released after
// it, so that many layers cost the disk of one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <glob.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "commands/commands.h"
#include "sources/layer.h"
#include "sources/sources.h"

namespace shpio_tool {

namespace {

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Extension(const std::string &path) {
    const size_t nSlash = path.find_last_of('/');
    const size_t nDot = path.rfind('.');
    return nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash) ? Lower(path.substr(nDot))
                                                                                       : std::string();
}

bool IsFolder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The layers an argument names, in order, each once.
class LayerList {
  public:
    void Add(const std::string &arg) {
        if (IsFolder(arg)) {
            AddFolder(arg);
        } else if (!Exists(arg) && !NamesZip(arg) && arg.find_first_of("*?[") != std::string::npos) {
            AddPattern(arg);
        } else if (Extension(arg) == ".zip" && Exists(arg) && !IsFolder(arg)) {
            const std::vector<std::string> layers = ZipLayerNames(arg);
            if (layers.empty())
                throw ToolError(arg + " holds no layer (no .shp or .dbf member)");
            for (const std::string &name : layers)
                Take(name, name);
            inputs_.push_back(arg);
        } else {
            Take(arg, Layer(arg).Base());
        }
    }

    const std::vector<std::string> &Names() const { return names_; }
    // Every file the layers are read from (zips whole), for the output's
    // refusal to be one of them.
    std::vector<std::string> Inputs() const {
        std::vector<std::string> all = inputs_;
        for (const std::string &name : names_)
            if (!NamesZip(name))
                for (const std::string &f : Layer(name).Inputs())
                    all.push_back(f);
        return all;
    }

  private:
    void Take(const std::string &name, const std::string &key) {
        if (seen_.insert(Lower(key)).second)
            names_.push_back(name);
    }

    // The layers of a folder: its .shp files, and its .dbf files without
    // one (tables alone), by name.
    void AddFolder(const std::string &folder) {
        DIR *d = opendir(folder.c_str());
        if (d == nullptr)
            throw ToolError(CannotOpen(folder, errno));
        std::vector<std::string> files;
        while (const dirent *e = readdir(d))
            files.emplace_back(e->d_name);
        closedir(d);
        std::sort(files.begin(), files.end());
        const std::string prefix = folder.back() == '/' ? folder : folder + "/";
        const size_t nBefore = names_.size();
        for (const char *ext : {".shp", ".dbf"})
            for (const std::string &f : files)
                if (Extension(f) == ext && f.size() > 4)
                    Take(prefix + f, prefix + f.substr(0, f.size() - 4));
        std::sort(names_.begin() + static_cast<ptrdiff_t>(nBefore), names_.end());
        if (names_.size() == nBefore)
            throw ToolError(folder + " holds no layer (no .shp or .dbf)");
    }

    void AddPattern(const std::string &pattern) {
        glob_t g{};
        const int rc = glob(pattern.c_str(), 0, nullptr, &g);
        std::vector<std::string> matches;
        for (size_t i = 0; rc == 0 && i < g.gl_pathc; i++)
            matches.emplace_back(g.gl_pathv[i]);
        globfree(&g);
        if (rc == GLOB_NOMATCH || matches.empty())
            throw ToolError(pattern + ": no file matches");
        if (rc != 0)
            throw ToolError(pattern + ": the pattern cannot be expanded");
        const size_t nBefore = names_.size();
        for (const std::string &m : matches) {
            const std::string ext = Extension(m);
            if (IsFolder(m))
                AddFolder(m);
            else if (ext == ".zip")
                Add(m);
            else if (ext == ".shp" || ext == ".shx" || ext == ".dbf")
                Take(m, Layer(m).Base());
        }
        if (names_.size() == nBefore)
            throw ToolError(pattern + ": no layer among the files it matches");
    }

    std::vector<std::string> names_;
    std::set<std::string> seen_;
    std::vector<std::string> inputs_;
};

LayerList Expand(const std::vector<std::string> &args) {
    LayerList list;
    for (const std::string &a : args)
        list.Add(a);
    return list;
}

// The layer's name to open, its zip unpacked when it is zipped.
std::string Open(const std::string &name) { return ResolveLayerName(name); }

// Run one layer's command; a failure is said and the others go on.
template <typename Command> int Each(const std::vector<std::string> &names, Command command) {
    int rc = kExitOk;
    for (size_t i = 0; i < names.size(); i++) {
        try {
            rc = std::max(rc, command(names[i], i));
        } catch (const ToolError &e) {
            std::fflush(stdout);
            std::fprintf(stderr, "shpio: %s\n", e.what());
            rc = kExitError;
        }
        ReleasePrivateFiles();
    }
    return rc;
}

// The file name a layer's GeoJSON gets in a folder: its own base name.
std::string OutputLeaf(const std::string &name, bool bLines) {
    std::string base = Layer(name).Base();
    const size_t nSlash = base.find_last_of('/');
    if (nSlash != std::string::npos)
        base.erase(0, nSlash + 1);
    return base + (bLines ? ".geojsonl" : ".geojson");
}

} // namespace

int RunInfoLayers(const std::vector<std::string> &args) {
    const LayerList list = Expand(args);
    const auto &names = list.Names();
    if (names.size() == 1)
        return RunInfo(Open(names[0]));
    return Each(names, [](const std::string &name, size_t i) {
        if (i > 0)
            std::printf("\n");
        return RunInfo(Open(name));
    });
}

int RunCheckLayers(const std::vector<std::string> &args) {
    const LayerList list = Expand(args);
    const auto &names = list.Names();
    if (names.size() == 1)
        return RunCheck(Open(names[0]));
    size_t nWithProblems = 0;
    const int rc = Each(names, [&](const std::string &name, size_t) {
        const int one = RunCheck(Open(name));
        nWithProblems += one != kExitOk ? 1 : 0;
        return one;
    });
    std::printf("%zu layers checked: %zu with problems\n", names.size(), nWithProblems);
    return rc;
}

int RunGeoJsonLayers(const std::vector<std::string> &args, const GeoJsonOptions &options, bool bMerge) {
    const LayerList list = Expand(args);
    const auto &names = list.Names();
    if (bMerge)
        return MergeGeoJson(names, list.Inputs(), options, Open);
    if (names.size() == 1)
        return RunGeoJson(Open(names[0]), options);
    // One file each, in a folder.
    const std::string &folder = options.outPath;
    if (folder.empty() || folder == "-")
        throw ToolError(std::to_string(names.size()) + " layers: -o FOLDER writes a file for each, --merge one "
                                                         "collection for all");
    if (!IsFolder(folder)) {
        if (Exists(folder))
            throw ToolError("-o " + folder + ": " + std::to_string(names.size()) +
                            " layers are written to a folder, one file each, and this is a file (--merge writes one "
                            "collection)");
        if (mkdir(folder.c_str(), 0777) != 0)
            throw ToolError("cannot make the folder " + folder + ": " + ErrnoText(errno));
    }
    // Two layers of one name would write one file: refused before any is.
    std::vector<std::string> outputs;
    std::set<std::string> taken;
    for (const std::string &name : names) {
        const std::string out = (folder.back() == '/' ? folder : folder + "/") + OutputLeaf(name, options.selection.bLines);
        if (!taken.insert(out).second)
            throw ToolError("two layers would be written to " + out + " (one of them " + name +
                            "); name them apart, or --merge writes one collection");
        outputs.push_back(out);
    }
    return Each(names, [&](const std::string &name, size_t i) {
        GeoJsonOptions one = options;
        one.outPath = outputs[i];
        return RunGeoJson(Open(name), one);
    });
}

} // namespace shpio_tool
