/*
 * shpio_dump - print a layer in the canonical JSON form shared with
 * pyshp_dump.py, through the public API only.
 *
 * Usage: shpio_dump LAYER
 *
 * Doubles are printed as the 16 hex digits of their IEEE 754 bits, so that
 * two dumps agree exactly when, and only when, the values are identical.
 * Texts are printed byte for byte: bytes outside printable ASCII become
 * \u00XX, i.e. every byte maps to the code point of the same value (the
 * way Latin-1 decodes).  The form is described in README.md beside this file.
 */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shpio.h"

/* The program streams one JSON object to standard output as it reads, building nothing in memory.
   DumpShapes and then DumpTable each open the layer by name, write one member ("shp" or "dbf") and
   close their handle; they share no state beyond the output stream. The small printers below them
   write keys, quotes and commas themselves, so the order of calls is the order of the text. A file
   that does not open becomes null and a record that cannot be read becomes an error object in its
   place, so later entries keep their positions. */
static void PrintDouble(double dfValue) {
    uint64_t nBits;
    memcpy(&nBits, &dfValue, sizeof nBits);
    printf("\"%016" PRIx64 "\"", nBits);
}

/* Writes its own leading comma, so the enclosing object must already hold a member; PrintShape and
   DumpShapes print "type" first for that reason. A count of 0 gives an empty array. */
static void PrintDoubles(const char *pszKey, const double *padf, int n) {
    printf(", \"%s\": [", pszKey);
    for (int i = 0; i < n; i++) {
        if (i > 0)
            printf(", ");
        PrintDouble(padf[i]);
    }
    printf("]");
}

static void PrintInts(const char *pszKey, const int *pan, int n) {
    printf(", \"%s\": [", pszKey);
    for (int i = 0; i < n; i++)
        printf(i > 0 ? ", %d" : "%d", pan[i]);
    printf("]");
}

static void PrintText(const char *psz) {
    putchar('"');
    for (const unsigned char *p = (const unsigned char *)psz; *p != '\0'; p++) {
        if (*p == '"' || *p == '\\')
            printf("\\%c", *p);
        else if (*p < 0x20 || *p >= 0x7f)
            printf("\\u%04x", *p);
        else
            putchar(*p);
    }
    putchar('"');
}

/* Multipatch counts as a Z type here, and through HasM as a measured one, though it has no
   separate M variant. */
static int HasZ(int t) {
    return t == SHPT_POINTZ || t == SHPT_MULTIPOINTZ || t == SHPT_ARCZ || t == SHPT_POLYGONZ ||
           t == SHPT_MULTIPATCH;
}

/* Types whose records may carry M: the measured and the Z types. */
static int HasM(int t) {
    return HasZ(t) || t == SHPT_POINTM || t == SHPT_MULTIPOINTM || t == SHPT_ARCM || t == SHPT_POLYGONM;
}

static int IsPoint(int t) { return t == SHPT_POINT || t == SHPT_POINTZ || t == SHPT_POINTM; }

static int IsMultiPoint(int t) {
    return t == SHPT_MULTIPOINT || t == SHPT_MULTIPOINTZ || t == SHPT_MULTIPOINTM;
}

static int IsMultiPart(int t) {
    return t == SHPT_ARC || t == SHPT_POLYGON || t == SHPT_ARCZ || t == SHPT_POLYGONZ || t == SHPT_ARCM ||
           t == SHPT_POLYGONM || t == SHPT_MULTIPATCH;
}

/* Null shapes and unknown types carry nothing but their type. */
static void PrintShape(const SHPObject *psShape) {
    const int t = psShape->nSHPType;
    printf("{\"type\": %d", t);
    if (!IsPoint(t) && !IsMultiPoint(t) && !IsMultiPart(t)) {
        printf("}");
        return;
    }
    /* A point is its own extent, so it gets no box, and no Z or M range below; its coordinates are
       still arrays, of one element. */
    if (!IsPoint(t)) {
        const double adfBox[4] = {psShape->dfXMin, psShape->dfYMin, psShape->dfXMax, psShape->dfYMax};
        PrintDoubles("box", adfBox, 4);
    }
    if (IsMultiPart(t)) {
        PrintInts("parts", psShape->panPartStart, psShape->nParts);
        if (t == SHPT_MULTIPATCH)
            PrintInts("partTypes", psShape->panPartType, psShape->nParts);
    }
    PrintDoubles("x", psShape->padfX, psShape->nVertices);
    PrintDoubles("y", psShape->padfY, psShape->nVertices);
    if (HasZ(t)) {
        PrintDoubles("z", psShape->padfZ, psShape->nVertices);
        if (!IsPoint(t)) {
            const double adfRange[2] = {psShape->dfZMin, psShape->dfZMax};
            PrintDoubles("zrange", adfRange, 2);
        }
    }
    if (HasM(t)) {
        PrintDoubles("m", psShape->padfM, psShape->nVertices);
        if (!IsPoint(t)) {
            const double adfRange[2] = {psShape->dfMMin, psShape->dfMMax};
            PrintDoubles("mrange", adfRange, 2);
        }
    }
    printf("}");
}

static void DumpShapes(const char *pszLayer) {
    SHPHandle hSHP = SHPOpen(pszLayer, "rb");
    if (hSHP == NULL) {
        printf("\"shp\": null");
        return;
    }
    int nRecords = 0, nType = 0;
    double adfMin[4], adfMax[4];
    SHPGetInfo(hSHP, &nRecords, &nType, adfMin, adfMax);
    printf("\"shp\": {\"type\": %d, \"count\": %d", nType, nRecords);
    /* adfMin and adfMax are indexed x, y, z, m. The output puts the x and y minima before their
       maxima, then the z pair, then the m pair. */
    const double adfBounds[8] = {adfMin[0], adfMin[1], adfMax[0], adfMax[1],
                                 adfMin[2], adfMax[2], adfMin[3], adfMax[3]};
    PrintDoubles("bounds", adfBounds, 8);
    printf(", \"shapes\": [");
    for (int i = 0; i < nRecords; i++) {
        /* The separator goes out before the read, so the early continue for an unreadable shape
           still leaves a valid array. */
        printf(i > 0 ? ",\n  " : "\n  ");
        SHPObject *psShape = SHPReadObject(hSHP, i);
        if (psShape == NULL) {
            printf("{\"error\": \"unreadable\"}");
            continue;
        }
        PrintShape(psShape);
        SHPDestroyObject(psShape);
    }
    printf("]}");
    SHPClose(hSHP);
}

/* The canonical integer of a text that is one: sign kept only when negative,
 * leading zeros dropped.  0 when the text is not an integer. */
static int CanonicalInteger(const char *pszText, char *pszOut, size_t nOut) {
    const char *p = pszText;
    int bNegative = 0;
    if (*p == '+' || *p == '-')
        bNegative = *p++ == '-';
    if (*p == '\0' || strspn(p, "0123456789") != strlen(p))
        return 0;
    /* Stops at the last character, so a text of zeros keeps one digit. */
    while (p[0] == '0' && p[1] != '\0')
        p++;
    /* The 2 covers a possible minus sign and the terminator. Digits that would not fit are
       reported as no integer rather than cut short. */
    if (strlen(p) + 2 > nOut)
        return 0;
    snprintf(pszOut, nOut, "%s%s", bNegative && strcmp(p, "0") != 0 ? "-" : "", p);
    return 1;
}

/* Print a reader's text, or an error marker when it failed. */
static void PrintTextOrError(const char *psz) {
    if (psz == NULL)
        printf("{\"error\": \"unreadable\"}");
    else
        PrintText(psz);
}

/* "num" holds the bits of the double. "int" is added only for a field without decimals whose text
   is a plain integer, because a double cannot hold every long one: 9007199254740993 would round to
   9007199254740992. */
static void PrintNumber(DBFHandle hDBF, int iRecord, int iField, int nDecimals) {
    const char *pszText = DBFReadStringAttribute(hDBF, iRecord, iField);
    if (pszText == NULL) {
        printf("{\"error\": \"unreadable\"}");
        return;
    }
    char szInteger[400];
    /* The digits are copied out before the next read call, so pszText need not outlive it. */
    const int bInteger = nDecimals == 0 && CanonicalInteger(pszText, szInteger, sizeof szInteger);
    printf("{\"num\": ");
    PrintDouble(DBFReadDoubleAttribute(hDBF, iRecord, iField));
    if (bInteger)
        printf(", \"int\": \"%s\"", szInteger);
    printf("}");
}

static void PrintValue(DBFHandle hDBF, int iRecord, int iField) {
    int nDecimals = 0;
    DBFGetFieldInfo(hDBF, iField, NULL, NULL, &nDecimals);
    const char chType = DBFGetNativeFieldType(hDBF, iField);
    /* Only these types can print as null. A character field, or one of any other type, skips the
       test and prints its text even when blank. */
    const int bTyped = chType == 'N' || chType == 'F' || chType == 'D' || chType == 'L';
    if (bTyped && DBFIsAttributeNULL(hDBF, iRecord, iField)) {
        printf("null");
        return;
    }
    switch (chType) {
    case 'N':
    case 'F':
        PrintNumber(hDBF, iRecord, iField, nDecimals);
        break;
    case 'D':
        PrintTextOrError(DBFReadDateAttribute(hDBF, iRecord, iField));
        break;
    case 'L':
        PrintTextOrError(DBFReadLogicalAttribute(hDBF, iRecord, iField));
        break;
    default:
        PrintTextOrError(DBFReadStringAttribute(hDBF, iRecord, iField));
        break;
    }
}

static void DumpTable(const char *pszLayer) {
    DBFHandle hDBF = DBFOpen(pszLayer, "rb");
    if (hDBF == NULL) {
        printf("\"dbf\": null");
        return;
    }
    const int nFields = DBFGetFieldCount(hDBF);
    const int nRecords = DBFGetRecordCount(hDBF);
    printf("\"dbf\": {\"count\": %d, \"fields\": [", nRecords);
    for (int j = 0; j < nFields; j++) {
        /* Room for an 11-character name and its terminator; DBFGetFieldInfo is not told the size. */
        char szName[12];
        int nWidth = 0, nDecimals = 0;
        DBFGetFieldInfo(hDBF, j, szName, &nWidth, &nDecimals);
        /* Made a string so that PrintText can escape an unusual type byte. */
        const char szType[2] = {DBFGetNativeFieldType(hDBF, j), '\0'};
        printf(j > 0 ? ", [" : "[");
        PrintText(szName);
        printf(", ");
        PrintText(szType);
        printf(", %d, %d]", nWidth, nDecimals);
    }
    printf("], \"records\": [");
    for (int i = 0; i < nRecords; i++) {
        const char *pachTuple = DBFReadTuple(hDBF, i);
        printf(i > 0 ? ",\n  " : "\n  ");
        if (pachTuple == NULL) {
            printf("{\"error\": \"unreadable\"}");
            continue;
        }
        /* The first byte of a dBASE record is its deletion flag, '*' when deleted. Deleted records
           are still listed with their values, so the array has one entry per record. */
        printf("{\"deleted\": %s, \"values\": [", pachTuple[0] == '*' ? "true" : "false");
        for (int j = 0; j < nFields; j++) {
            if (j > 0)
                printf(", ");
            PrintValue(hDBF, i, j);
        }
        printf("]}");
    }
    printf("]}");
    DBFClose(hDBF);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LAYER\n", argv[0]);
        return 2;
    }
    printf("{");
    DumpShapes(argv[1]);
    printf(",\n");
    DumpTable(argv[1]);
    printf("}\n");
    /* The status reports output errors only; a layer that could not be opened shows as null in the
       JSON and does not change it. */
    return ferror(stdout) ? 1 : 0;
}
