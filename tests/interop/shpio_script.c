/*
 * shpio_script - write or update a layer through the public API, driven by
 * a script of one command per line (written by interop.py).
 *
 * Usage: shpio_script SCRIPT
 *
 * Numbers are decimal integers or doubles in any form strtod reads (the
 * driver uses C99 hex floats, which are exact).  Texts are "h:" followed by
 * the hex of their bytes ("h:" alone is the empty text), or NULL.
 *
 *   shp create PATH TYPE            shp open PATH MODE        shp close
 *   shp write ID TYPE NPARTS NVERTS REWIND
 *             START*NPARTS PARTTYPE*NPARTS X*NVERTS Y*NVERTS Z*NVERTS M*NVERTS
 *   dbf create PATH                 dbf open PATH MODE        dbf close
 *   dbf field NAME TYPECODE WIDTH DECIMALS
 *   dbf clone PATH                  (the clone replaces the open table)
 *   dbf string|date|direct REC FIELD TEXT
 *   dbf int REC FIELD INT           dbf double REC FIELD DOUBLE
 *   dbf logical REC FIELD TEXT      (its first byte)
 *   dbf null REC FIELD              dbf tuple REC TEXT
 *
 * Every command prints one line with its results (the library's return
 * values; "shp write" prints the record index and the number of rings
 * SHPRewindObject reversed, or -1 when it was not asked to rewind).  A
 * command that cannot run (bad syntax, no open handle, a handle that
 * cannot be opened) stops the script with exit status 1.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shpio.h"

typedef struct {
    char **papszTok;
    int nTok;
    int iNext;
} Line;

static SHPHandle hSHP = NULL;
static DBFHandle hDBF = NULL;

static void Fail(const char *pszWhat) {
    fprintf(stderr, "shpio_script: %s\n", pszWhat);
    exit(1);
}

static const char *NextToken(Line *psLine) {
    if (psLine->iNext >= psLine->nTok)
        Fail("missing argument");
    return psLine->papszTok[psLine->iNext++];
}

static long NextInt(Line *psLine) {
    const char *psz = NextToken(psLine);
    char *pszEnd = NULL;
    errno = 0;
    const long n = strtol(psz, &pszEnd, 10);
    if (*psz == '\0' || *pszEnd != '\0' || errno != 0)
        Fail("bad integer");
    return n;
}

static double NextDouble(Line *psLine) {
    const char *psz = NextToken(psLine);
    char *pszEnd = NULL;
    const double df = strtod(psz, &pszEnd);
    if (*psz == '\0' || *pszEnd != '\0')
        Fail("bad double");
    return df;
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    Fail("bad hex digit");
    return 0;
}

/* A text argument decoded in place (hex needs twice the room of its
 * bytes); NULL for the token NULL.  *pnLen receives its length. */
static char *NextText(Line *psLine, size_t *pnLen) {
    char *psz = psLine->papszTok[psLine->iNext];
    NextToken(psLine);
    if (strcmp(psz, "NULL") == 0)
        return NULL;
    if (strncmp(psz, "h:", 2) != 0 || strlen(psz + 2) % 2 != 0)
        Fail("bad text");
    const size_t nLen = strlen(psz + 2) / 2;
    for (size_t i = 0; i < nLen; i++)
        psz[i] = (char)(HexDigit(psz[2 + 2 * i]) * 16 + HexDigit(psz[3 + 2 * i]));
    psz[nLen] = '\0';
    if (pnLen != NULL)
        *pnLen = nLen;
    return psz;
}

static void *Allocate(size_t nCount, size_t nSize) {
    void *p = calloc(nCount > 0 ? nCount : 1, nSize);
    if (p == NULL)
        Fail("out of memory");
    return p;
}

static void ShpWrite(Line *psLine) {
    const int nId = (int)NextInt(psLine);
    const int nType = (int)NextInt(psLine);
    const int nParts = (int)NextInt(psLine);
    const int nVerts = (int)NextInt(psLine);
    const int bRewind = (int)NextInt(psLine);
    if (nParts < 0 || nVerts < 0)
        Fail("negative count");
    int *panStart = Allocate((size_t)nParts, sizeof(int));
    int *panType = Allocate((size_t)nParts, sizeof(int));
    double *apadf[4];
    for (int i = 0; i < nParts; i++)
        panStart[i] = (int)NextInt(psLine);
    for (int i = 0; i < nParts; i++)
        panType[i] = (int)NextInt(psLine);
    for (int k = 0; k < 4; k++) {
        apadf[k] = Allocate((size_t)nVerts, sizeof(double));
        for (int i = 0; i < nVerts; i++)
            apadf[k][i] = NextDouble(psLine);
    }
    SHPObject *psObject =
        SHPCreateObject(nType, -1, nParts, panStart, panType, nVerts, apadf[0], apadf[1], apadf[2], apadf[3]);
    if (psObject == NULL)
        Fail("SHPCreateObject failed");
    const int nRewound = bRewind ? SHPRewindObject(hSHP, psObject) : -1;
    printf("%d %d\n", SHPWriteObject(hSHP, nId, psObject), nRewound);
    SHPDestroyObject(psObject);
    free(panStart);
    free(panType);
    for (int k = 0; k < 4; k++)
        free(apadf[k]);
}

static void ShpCommand(Line *psLine) {
    const char *pszVerb = NextToken(psLine);
    if (strcmp(pszVerb, "close") == 0) {
        if (hSHP == NULL)
            Fail("no open shape file");
        SHPClose(hSHP);
        hSHP = NULL;
        printf("0\n");
        return;
    }
    if (strcmp(pszVerb, "create") == 0 || strcmp(pszVerb, "open") == 0) {
        if (hSHP != NULL)
            Fail("a shape file is already open");
        const char *pszPath = NextToken(psLine);
        hSHP = pszVerb[0] == 'c' ? SHPCreate(pszPath, (int)NextInt(psLine)) : SHPOpen(pszPath, NextToken(psLine));
        if (hSHP == NULL)
            Fail("cannot open the shape file");
        printf("0\n");
        return;
    }
    if (hSHP == NULL)
        Fail("no open shape file");
    if (strcmp(pszVerb, "write") == 0)
        ShpWrite(psLine);
    else
        Fail("unknown shp command");
}

static void DbfOpenCommand(const char *pszVerb, Line *psLine) {
    if (hDBF != NULL)
        Fail("a table is already open");
    const char *pszPath = NextToken(psLine);
    hDBF = pszVerb[0] == 'c' ? DBFCreate(pszPath) : DBFOpen(pszPath, NextToken(psLine));
    if (hDBF == NULL)
        Fail("cannot open the table");
    printf("0\n");
}

static void DbfClone(Line *psLine) {
    DBFHandle hClone = DBFCloneEmpty(hDBF, NextToken(psLine));
    DBFClose(hDBF);
    hDBF = hClone;
    if (hDBF == NULL)
        Fail("DBFCloneEmpty failed");
    printf("0\n");
}

/* Commands that write one value: REC FIELD [VALUE]. */
static int DbfWriteValue(const char *pszVerb, Line *psLine) {
    const int iRecord = (int)NextInt(psLine);
    const int iField = (int)NextInt(psLine);
    if (strcmp(pszVerb, "int") == 0)
        return DBFWriteIntegerAttribute(hDBF, iRecord, iField, (int)NextInt(psLine));
    if (strcmp(pszVerb, "double") == 0)
        return DBFWriteDoubleAttribute(hDBF, iRecord, iField, NextDouble(psLine));
    if (strcmp(pszVerb, "null") == 0)
        return DBFWriteNULLAttribute(hDBF, iRecord, iField);
    const char *pszText = NextText(psLine, NULL);
    if (strcmp(pszVerb, "string") == 0)
        return DBFWriteStringAttribute(hDBF, iRecord, iField, pszText);
    if (strcmp(pszVerb, "date") == 0)
        return DBFWriteDateAttribute(hDBF, iRecord, iField, pszText);
    if (pszText == NULL)
        Fail("NULL text");
    if (strcmp(pszVerb, "direct") == 0)
        return DBFWriteAttributeDirectly(hDBF, iRecord, iField, pszText);
    if (strcmp(pszVerb, "logical") == 0)
        return DBFWriteLogicalAttribute(hDBF, iRecord, iField, pszText[0]);
    Fail("unknown dbf command");
    return 0;
}

static void DbfCommand(Line *psLine) {
    const char *pszVerb = NextToken(psLine);
    if (strcmp(pszVerb, "create") == 0 || strcmp(pszVerb, "open") == 0) {
        DbfOpenCommand(pszVerb, psLine);
        return;
    }
    if (hDBF == NULL)
        Fail("no open table");
    if (strcmp(pszVerb, "close") == 0) {
        DBFClose(hDBF);
        hDBF = NULL;
        printf("0\n");
    } else if (strcmp(pszVerb, "clone") == 0) {
        DbfClone(psLine);
    } else if (strcmp(pszVerb, "field") == 0) {
        const char *pszName = NextToken(psLine);
        const int eType = (int)NextInt(psLine);
        const int nWidth = (int)NextInt(psLine);
        const int nDecimals = (int)NextInt(psLine);
        printf("%d\n", DBFAddField(hDBF, pszName, (DBFFieldType)eType, nWidth, nDecimals));
    } else if (strcmp(pszVerb, "tuple") == 0) {
        const int iRecord = (int)NextInt(psLine);
        size_t nLen = 0;
        const char *pszTuple = NextText(psLine, &nLen);
        if (pszTuple == NULL || (long)nLen < (long)hDBF->nRecordLength)
            Fail("tuple shorter than the record");
        printf("%d\n", DBFWriteTuple(hDBF, iRecord, pszTuple));
    } else {
        printf("%d\n", DbfWriteValue(pszVerb, psLine));
    }
}

static char *ReadWholeFile(const char *pszPath) {
    FILE *fp = fopen(pszPath, "rb");
    if (fp == NULL)
        Fail("cannot open the script");
    size_t nSize = 0, nCap = 1 << 16;
    char *pabyData = Allocate(nCap, 1);
    size_t nGot;
    while ((nGot = fread(pabyData + nSize, 1, nCap - nSize - 1, fp)) > 0) {
        nSize += nGot;
        if (nCap - nSize - 1 == 0) {
            nCap *= 2;
            pabyData = realloc(pabyData, nCap);
            if (pabyData == NULL)
                Fail("out of memory");
        }
    }
    fclose(fp);
    pabyData[nSize] = '\0';
    return pabyData;
}

static void RunLine(char *pszLine) {
    Line sLine = {NULL, 0, 0};
    int nCap = 0;
    for (char *pszTok = strtok(pszLine, " \t\r"); pszTok != NULL; pszTok = strtok(NULL, " \t\r")) {
        if (sLine.nTok == nCap) {
            nCap = nCap ? 2 * nCap : 64;
            sLine.papszTok = realloc(sLine.papszTok, (size_t)nCap * sizeof(char *));
            if (sLine.papszTok == NULL)
                Fail("out of memory");
        }
        sLine.papszTok[sLine.nTok++] = pszTok;
    }
    if (sLine.nTok > 0) {
        const char *pszFamily = NextToken(&sLine);
        if (strcmp(pszFamily, "shp") == 0)
            ShpCommand(&sLine);
        else if (strcmp(pszFamily, "dbf") == 0)
            DbfCommand(&sLine);
        else
            Fail("unknown command family");
        if (sLine.iNext != sLine.nTok)
            Fail("too many arguments");
    }
    free(sLine.papszTok);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SCRIPT\n", argv[0]);
        return 2;
    }
    char *pszScript = ReadWholeFile(argv[1]);
    char *pszLine = pszScript;
    while (pszLine != NULL && *pszLine != '\0') {
        char *pszEnd = strchr(pszLine, '\n');
        if (pszEnd != NULL)
            *pszEnd = '\0';
        RunLine(pszLine);
        pszLine = pszEnd != NULL ? pszEnd + 1 : NULL;
    }
    free(pszScript);
    if (hSHP != NULL || hDBF != NULL)
        Fail("script ended with a file still open");
    return fflush(stdout) == 0 ? 0 : 1;
}
