// Writes the seed corpora of the fuzz targets from layers that the library
// itself writes: one layer of every shape type, packed in each target's
// input framing.  Usage: make_seeds OUTDIR  (makes OUTDIR/shapes/...).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "shpio.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool WriteAll(const std::string &sPath, const Bytes &data) {
    FILE *fp = std::fopen(sPath.c_str(), "wb");
    if (fp == nullptr)
        return false;
    const bool bOk = data.empty() || std::fwrite(data.data(), 1, data.size(), fp) == data.size();
    return std::fclose(fp) == 0 && bOk;
}

const int kTypes[] = {SHPT_POINT,      SHPT_ARC,    SHPT_POLYGON,  SHPT_MULTIPOINT, SHPT_POINTZ,
                      SHPT_ARCZ,       SHPT_POLYGONZ, SHPT_MULTIPOINTZ, SHPT_POINTM, SHPT_ARCM,
                      SHPT_POLYGONM,   SHPT_MULTIPOINTM, SHPT_MULTIPATCH};

// A small layer of type t: a two-part shape, a one-vertex shape, a null
// shape, and the first shape written again in place.
bool WriteLayer(const std::string &sBase, int t) {
    SHPHandle hSHP = SHPCreate(sBase.c_str(), t);
    if (hSHP == nullptr)
        return false;
    const double adfX[] = {0, 0, 10, 10, 0, 2, 8, 8, 2};
    const double adfY[] = {0, 10, 10, 0, 0, 2, 2, 8, 8};
    const double adfZ[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const double adfM[] = {-1, -2, -3, -4, -5, -6, -7, -8, NAN};
    const int anStart[] = {0, 5};
    const int anType[] = {SHPP_OUTERRING, SHPP_INNERRING};
    SHPObject *apsObject[] = {
        SHPCreateObject(t, -1, 2, anStart, anType, 9, adfX, adfY, adfZ, adfM),
        SHPCreateObject(t, -1, 0, nullptr, nullptr, 1, adfX + 2, adfY + 2, adfZ + 2, adfM + 2),
        SHPCreateObject(SHPT_NULL, -1, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
    };
    bool bOk = true;
    for (SHPObject *psObject : apsObject) {
        SHPRewindObject(hSHP, psObject);
        bOk = bOk && psObject != nullptr && SHPWriteObject(hSHP, -1, psObject) >= 0;
    }
    bOk = bOk && SHPWriteObject(hSHP, 0, apsObject[0]) == 0;
    for (SHPObject *psObject : apsObject)
        SHPDestroyObject(psObject);
    SHPClose(hSHP);
    return bOk;
}

// A table of every field type with three records: values, nulls, and an
// empty record of spaces.
bool WriteTable(const std::string &sBase) {
    DBFHandle h = DBFCreate(sBase.c_str());
    if (h == nullptr)
        return false;
    bool bOk = DBFAddField(h, "NAME", DBFT_STRING, 16, 0) == 0 && DBFAddField(h, "COUNT", DBFT_INTEGER, 6, 0) == 1 &&
               DBFAddField(h, "VALUE", DBFT_DOUBLE, 12, 3) == 2 && DBFAddField(h, "FLAG", DBFT_LOGICAL, 1, 0) == 3 &&
               DBFAddField(h, "WHEN", DBFT_DATE, 8, 0) == 4;
    bOk = bOk && DBFWriteStringAttribute(h, 0, 0, " padded text") && DBFWriteIntegerAttribute(h, 0, 1, -4711) &&
          DBFWriteDoubleAttribute(h, 0, 2, 3.14159) && DBFWriteLogicalAttribute(h, 0, 3, 'T') &&
          DBFWriteDateAttribute(h, 0, 4, "20240229");
    for (int i = 0; i < 5; i++)
        bOk = bOk && DBFWriteNULLAttribute(h, 1, i);
    bOk = bOk && DBFWriteAttributeDirectly(h, 2, 0, "");
    DBFClose(h);
    return bOk;
}

// The shapes target's framing: .shx length (4 bytes LE), .shx, .shp.
Bytes FrameShapes(const Bytes &shx, const Bytes &shp) {
    Bytes out(4);
    const uint32_t n = static_cast<uint32_t>(shx.size());
    for (int i = 0; i < 4; i++)
        out[i] = static_cast<uint8_t>(n >> (8 * i));
    out.insert(out.end(), shx.begin(), shx.end());
    out.insert(out.end(), shp.begin(), shp.end());
    return out;
}

// The tool target's framing: .shx and .dbf lengths (4 bytes LE each),
// .shx, .dbf, .shp.
Bytes FrameLayer(const Bytes &shx, const Bytes &dbf, const Bytes &shp) {
    Bytes out(8);
    const uint32_t an[2] = {static_cast<uint32_t>(shx.size()), static_cast<uint32_t>(dbf.size())};
    for (int k = 0; k < 2; k++)
        for (int i = 0; i < 4; i++)
            out[4 * k + i] = static_cast<uint8_t>(an[k] >> (8 * i));
    out.insert(out.end(), shx.begin(), shx.end());
    out.insert(out.end(), dbf.begin(), dbf.end());
    out.insert(out.end(), shp.begin(), shp.end());
    return out;
}

// The spatial index target's input: the index file of the layer.
bool WriteIndexSeed(const std::string &sBase, const std::string &sSeed) {
    SHPHandle hSHP = SHPOpen(sBase.c_str(), "rb");
    SHPSpatialIndex *psIndex = hSHP ? SHPCreateSpatialIndex(hSHP) : nullptr;
    const bool bOk = psIndex != nullptr && SHPWriteSpatialIndex(psIndex, sBase.c_str()) == 1 &&
                     WriteAll(sSeed, fuzzsupport::ReadWholeFile(sBase + ".rtx"));
    SHPDestroySpatialIndex(psIndex);
    SHPClose(hSHP);
    std::remove((sBase + ".rtx").c_str());
    return bOk;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::string sOut = argv[1];
    for (const char *pszSub :
         {"", "/shapes", "/readers", "/attributes", "/roundtrip", "/tool", "/spatial_index", "/merge", "/work"})
        mkdir((sOut + pszSub).c_str(), 0755);
    const std::string sBase = sOut + "/work/layer";
    int nFailed = 0;
    const bool bTable = WriteTable(sBase);
    const Bytes table = fuzzsupport::ReadWholeFile(sBase + ".dbf");
    for (int t : kTypes) {
        if (!WriteLayer(sBase, t)) {
            std::fprintf(stderr, "cannot write a layer of type %d\n", t);
            nFailed++;
            continue;
        }
        const Bytes shp = fuzzsupport::ReadWholeFile(sBase + ".shp");
        const Bytes shx = fuzzsupport::ReadWholeFile(sBase + ".shx");
        char szName[64];
        std::snprintf(szName, sizeof szName, "/shapes/type%02d", t);
        nFailed += !WriteAll(sOut + szName, FrameShapes(shx, shp));
        std::snprintf(szName, sizeof szName, "/readers/type%02d", t);
        nFailed += !WriteAll(sOut + szName, FrameShapes(shx, shp));
        std::snprintf(szName, sizeof szName, "/tool/type%02d", t);
        nFailed += !WriteAll(sOut + szName, FrameLayer(shx, table, shp));
        std::snprintf(szName, sizeof szName, "/spatial_index/type%02d", t);
        nFailed += !WriteIndexSeed(sBase, sOut + szName);
        std::snprintf(szName, sizeof szName, "/merge/type%02d", t);
        nFailed += !WriteAll(sOut + szName, FrameLayer(shx, table, shp));
    }
    // The layer the spatial index target checks against, whose index has
    // three levels.
    nFailed += !fuzzsupport::WriteIndexLayer(sBase) || !WriteIndexSeed(sBase, sOut + "/spatial_index/layer");
    if (bTable) {
        nFailed += !WriteAll(sOut + "/attributes/table", fuzzsupport::ReadWholeFile(sBase + ".dbf"));
        DBFHandle h = DBFOpen(sBase.c_str(), "rb");
        DBFHandle hClone = h ? DBFCloneEmpty(h, (sBase + "-clone").c_str()) : nullptr;
        DBFClose(hClone);
        DBFClose(h);
        nFailed += !WriteAll(sOut + "/attributes/empty", fuzzsupport::ReadWholeFile(sBase + "-clone.dbf"));
        std::remove((sBase + "-clone.dbf").c_str());
    } else {
        std::fprintf(stderr, "cannot write a table\n");
        nFailed++;
    }
    // The round-trip target reads its input as a stream of choices; any
    // bytes serve, so the seeds are a few patterns of different lengths.
    for (int i = 0; i < 8; i++) {
        Bytes seed(static_cast<size_t>(64 << (i % 4)));
        uint32_t nState = 2463534242u + static_cast<uint32_t>(i);
        for (uint8_t &b : seed) {
            nState ^= nState << 13;
            nState ^= nState >> 17;
            nState ^= nState << 5;
            b = static_cast<uint8_t>(nState);
        }
        char szName[64];
        std::snprintf(szName, sizeof szName, "/roundtrip/seed%d", i);
        nFailed += !WriteAll(sOut + szName, seed);
    }
    for (const char *pszExt : {".shp", ".shx", ".dbf"})
        std::remove((sBase + pszExt).c_str());
    rmdir((sOut + "/work").c_str());
    return nFailed == 0 ? 0 : 1;
}
