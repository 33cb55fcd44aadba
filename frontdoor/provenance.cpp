/*
 * Keeps the record that ties an output to the run that made it, and reads it back later. A run's
 * facts arrive in a Provenance, sidecarText turns them into JSON, and sidecarTarget picks a path
 * that spares a foreign sidecar. Reading goes the other way: recordedValues looks in the sidecar,
 * or in an IM0 scene's description, and answers with the kind and units of the values. Writer and
 * readers share the key names Subcommand, ProgramCommand, Output and OutputValues, so a key
 * renamed in one place must be renamed in the others.
 */
#include "provenance.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "convert_kernels.h"
#include "convert_options.h"
#include "vprogram.h"
#include "vscene.h"

namespace orvelan {

std::string cutToBytes(const std::string &text, size_t bytes) {
    if (text.size() <= bytes) return text;
    // text[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte (binary
    // 10xxxxxx) the cut would fall inside a character, so it moves back to that character's lead
    // byte. "aé" is the bytes 61 C3 A9: cut to 2, it steps back to 1 and gives "a".
    size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string commandText(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) {
        if (!text.empty()) text += ' ';
        bool plain = !w.empty() && w.find_first_of(" \t\n'\"\\$`") == std::string::npos;
        if (plain) {
            text += w;
        } else {
            text += '\'';
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            for (char c : w) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
            text += '\'';
        }
    }
    return text;
}

namespace {

// What an output of a subcommand holds when nothing more is recorded: the
// subcommand's main output (an IM0 scene keeps the program's values).
RecordedValues valuesOfSubcommand(const std::string &subcommand) {
    if (subcommand == "fuzzy") return {"connectivity", "connectivity 0 to 4096"};
    if (subcommand == "scale") return {"scale", "scale, radius in voxels"};
    // The same words as runEdt's 8-bit run records: a scene holds voxel distances, though the
    // float outputs are in mm by default.
    if (subcommand == "edt") return {"distance", "voxels"};
    if (subcommand == "danielsson") return {"distance", "mm"};
    if (subcommand == "resample" || subcommand == "smooth") return {"intensity", "intensity"};
    return {};
}

std::string lastName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a scene holds from its description's command (the subcommand and its
// words, names without their directories): the output an option names
// (smooth --scale-out, edt --nearest, danielsson --voronoi) holds that
// option's values, any other the subcommand's main output.
RecordedValues valuesOfDescribedScene(const std::string &command, const std::string &name) {
    std::vector<std::string> words;
    // Runs once even for an empty command, so words has a first element for valuesOfSubcommand
    // below.
    for (size_t start = 0; start <= command.size();) {
        const size_t space = std::min(command.find(' ', start), command.size());
        words.push_back(command.substr(start, space - start));
        start = space + 1;
    }
    for (size_t i = 1; i < words.size(); ++i) {
        // Both spellings of an option count: with the name scale.IM0, "--scale-out scale.IM0"
        // matches through the word before it and "--scale-out=scale.IM0" through its ending. A
        // flag that merely stands before the main output, as in "--voxels out.IM0", is picked up
        // too, but it matches no test below and falls through to the main output.
        const std::string &w = words[i];
        std::string option;
        if (w == name && words[i - 1].compare(0, 2, "--") == 0) option = words[i - 1];
        else if (w.size() > name.size() && w.compare(w.size() - name.size() - 1, std::string::npos, "=" + name) == 0)
            option = w.substr(0, w.size() - name.size() - 1);
        if (option == "--scale-out") return {"scale", "scale, radius in voxels"};
        if (option == "--nearest" || option == "--voronoi") return {"labels", "labels"};
    }
    return valuesOfSubcommand(words[0]);
}

}  // namespace

RecordedValues recordedValues(const std::string &image) {
    if (im0::kindOfInput(image) == im0::PathKind::Scene) {
        VInputScene scene;
        if (scene.open(image.c_str()) != VInputScene::OPENED) return {};
        const VSceneSection &scn = scene.header().scn;
        const std::string text = scn.description_valid && scn.description ? scn.description : "";
        const std::string prefix = "orvelan ";
        if (text.compare(0, prefix.size(), prefix) != 0) return {};
        // Without "; " find gives npos, and the huge length left after the subtraction makes
        // substr run to the end of the text.
        return valuesOfDescribedScene(text.substr(prefix.size(), text.find("; ") - prefix.size()), lastName(image));
    }
    const std::string usual = sidecarPath(image);
    if (usual.empty()) return {};
    // usual ends in the five characters .json: brain.json is tried first, then brain.orvelan.json,
    // the two places sidecarTarget chooses between.
    for (const std::string &path : {usual, usual.substr(0, usual.size() - 5) + ".orvelan.json"}) {
        std::ifstream in(path);
        if (!in) continue;
        // With exceptions off, a broken file parses to a discarded value, which is no object and
        // is passed over.
        const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
        if (!j.is_object() || !j.contains("Subcommand") || !j.contains("ProgramCommand")) continue;
        // A sidecar of another output (the image renamed, another one
        // written in its place) says nothing of this one.
        if (!j.contains("Output") || !j["Output"].is_string() ||
            lastName(j["Output"].get<std::string>()) != lastName(image))
            continue;
        const nlohmann::json values = j.value("OutputValues", nlohmann::json());
        if (values.is_object() && values.value("Kind", nlohmann::json()).is_string() &&
            values.value("Units", nlohmann::json()).is_string())
            return {values["Kind"].get<std::string>(), values["Units"].get<std::string>()};
        if (j["Subcommand"].is_string()) return valuesOfSubcommand(j["Subcommand"].get<std::string>());
    }
    return {};
}

namespace {

size_t niftiSuffix(const std::string &path) {
    for (const char *ext : {".nii.gz", ".nii"}) {
        size_t n = std::strlen(ext);
        // Something must stand before the extension within the last path part: "dir/.nii" is not
        // taken as a NIfTI name.
        if (path.size() > n && path.compare(path.size() - n, n, ext) == 0 && path[path.size() - n - 1] != '/')
            return n;
    }
    return 0;
}

}  // namespace

bool isNiftiName(const std::string &path) { return niftiSuffix(path) > 0; }

std::string sidecarPath(const std::string &output) {
    size_t n = niftiSuffix(output);
    return n ? output.substr(0, output.size() - n) + ".json" : std::string();
}

bool isOrvelanSidecar(const std::string &path) {
    std::ifstream in(path);
    if (!in) return false;
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    return j.is_object() && j.contains("Subcommand") && j.contains("ProgramCommand");
}

std::string sidecarTarget(const std::string &output) {
    const std::string usual = sidecarPath(output);
    struct stat st;
    // lstat also sees a link whose target is gone; isOrvelanSidecar cannot open that, so the link
    // is left alone and the second name is used.
    if (usual.empty() || lstat(usual.c_str(), &st) != 0 || isOrvelanSidecar(usual)) return usual;
    return usual.substr(0, usual.size() - 5) + ".orvelan.json";
}

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};

// Feeds the file's bytes to a running digest in 64 KiB pieces without starting or finishing it, so
// that checksum can string a whole directory through one digest.
void digestFile(EVP_MD_CTX *ctx, const std::string &path) {
    std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!fp) throw im0::ConvertError(path + ": cannot open: " + std::strerror(errno));
    std::vector<unsigned char> buffer(1 << 16);
    size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), fp.get())) > 0) EVP_DigestUpdate(ctx, buffer.data(), n);
    // fread gives 0 at the end of the file and on an error alike; ferror tells them apart, and a
    // half-read file must not pass as a whole one.
    if (std::ferror(fp.get())) throw im0::ConvertError(path + ": cannot read: " + std::strerror(errno));
}

}  // namespace

std::string checksum(const std::string &path) {
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw im0::ConvertError("cannot start a SHA-256 digest");
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::vector<std::string> names;
        std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(path.c_str()), closedir);
        if (!dir) throw im0::ConvertError(path + ": cannot open: " + std::strerror(errno));
        while (dirent *e = readdir(dir.get())) {
            std::string file = path + "/" + e->d_name;
            // Regular files directly in the directory count, links to them included as stat
            // follows links; subdirectories are not entered.
            if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(e->d_name);
        }
        // readdir promises no order, and the digest depends on it.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            // The extra byte is the name's terminating zero, which marks where the name ends and
            // the contents begin.
            EVP_DigestUpdate(ctx.get(), name.c_str(), name.size() + 1);
            digestFile(ctx.get(), path + "/" + name);
        }
    } else {
        digestFile(ctx.get(), path);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &length);
    std::string hex;
    char t[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(t, sizeof t, "%02x", md[i]);
        hex += t;
    }
    return hex;
}

std::string sidecarText(const Provenance &p) {
    nlohmann::ordered_json j;
    j["GeneratedBy"] = nlohmann::ordered_json::array(
        {{{"Name", "orvelan"}, {"Version", VSuiteVersion()}, {"CodeCommit", VSuiteCommit()}}});
    j["Command"] = commandText(p.command);
    j["Arguments"] = p.command;
    j["Subcommand"] = p.subcommand;
    j["ProgramCommand"] = p.program;
    j["Processes"] = p.processes;
    j["Input"] = {{"Path", p.input}, {"SHA256", p.inputChecksum}};
    j["Output"] = p.output;
    j["Started"] = p.started;
    // To the millisecond: 1.23456 is written as 1.235.
    j["Seconds"] = std::round(p.seconds * 1000.0) / 1000.0;
    if (p.mapped)
        j["InputValueMap"] = {{"Slope", p.slope}, {"Intercept", p.inter},
                              {"Meaning", "the program saw stored values 0 to 65535; value = stored * Slope + Intercept"}};
    if (!p.valueKind.empty()) j["OutputValues"] = {{"Kind", p.valueKind}, {"Units", p.valueUnits}};
    if (!p.notes.empty()) j["notes"] = p.notes;
    return j.dump(2) + "\n";
}

std::string utcNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm;
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace orvelan
