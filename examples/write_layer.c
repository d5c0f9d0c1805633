/* write_layer DIR - write two small layers into DIR:
 *   DIR/points   three points (cities) with a name, a population, a
 *                founding date and a capital flag
 *   DIR/parcels  two polygons, one of them with a hole, with an area and an
 *                owner (unknown for one of them)
 * Polygon rings are given in any order and put right with SHPRewindObject
 * (outer rings clockwise, holes counter-clockwise) before they are written. */
#include <shpio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *pszWhat, const char *pszLayer) {
    fprintf(stderr, "write_layer: %s %s failed\n", pszWhat, pszLayer);
    return 1;
}

/* Write one shape and free it; 0 on success. */
static int write_shape(SHPHandle hSHP, SHPObject *psShape) {
    int nId;
    if (psShape == NULL)
        return -1;
    nId = SHPWriteObject(hSHP, -1, psShape);
    SHPDestroyObject(psShape);
    return nId < 0 ? -1 : 0;
}

static int write_points(const char *pszLayer) {
    static const double adfX[] = {4.35, 2.35, 13.40};
    static const double adfY[] = {50.85, 48.86, 52.52};
    static const char *apszName[] = {"Brussels", "Paris", "Berlin"};
    static const int anPopulation[] = {1222637, 2102650, 3677472};
    static const char *apszFounded[] = {"09790101", "02520101", "12370101"};
    SHPHandle hSHP = SHPCreate(pszLayer, SHPT_POINT);
    DBFHandle hDBF = DBFCreate(pszLayer);
    int i, bOk;
    if (hSHP == NULL || hDBF == NULL) {
        SHPClose(hSHP);
        DBFClose(hDBF);
        return fail("creating", pszLayer);
    }
    bOk = DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0) == 0 && DBFAddField(hDBF, "POP", DBFT_INTEGER, 10, 0) == 1 &&
          DBFAddField(hDBF, "FOUNDED", DBFT_DATE, 8, 0) == 2 && DBFAddField(hDBF, "CAPITAL", DBFT_LOGICAL, 1, 0) == 3;
    /* Shape i and attribute record i describe the same feature. */
    for (i = 0; bOk && i < 3; i++) {
        bOk = write_shape(hSHP, SHPCreateSimpleObject(SHPT_POINT, 1, &adfX[i], &adfY[i], NULL)) == 0 &&
              DBFWriteStringAttribute(hDBF, i, 0, apszName[i]) && DBFWriteIntegerAttribute(hDBF, i, 1, anPopulation[i]) &&
              DBFWriteDateAttribute(hDBF, i, 2, apszFounded[i]) && DBFWriteLogicalAttribute(hDBF, i, 3, 'T');
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    return bOk ? 0 : fail("writing", pszLayer);
}

static int write_parcels(const char *pszLayer) {
    /* A square field with a square pond in it, both given counter-clockwise;
     * and a plain triangle. */
    static const double adfFieldX[] = {0, 10, 10, 0, 0, 3, 7, 7, 3, 3};
    static const double adfFieldY[] = {0, 0, 10, 10, 0, 3, 3, 7, 7, 3};
    static const int anFieldParts[] = {0, 5};
    static const double adfTriX[] = {20, 25, 30, 20};
    static const double adfTriY[] = {0, 8, 0, 0};
    SHPObject *psField, *psTri;
    SHPHandle hSHP = SHPCreate(pszLayer, SHPT_POLYGON);
    DBFHandle hDBF = DBFCreate(pszLayer);
    int bOk;
    if (hSHP == NULL || hDBF == NULL) {
        SHPClose(hSHP);
        DBFClose(hDBF);
        return fail("creating", pszLayer);
    }
    psField = SHPCreateObject(SHPT_POLYGON, -1, 2, anFieldParts, NULL, 10, adfFieldX, adfFieldY, NULL, NULL);
    psTri = SHPCreateSimpleObject(SHPT_POLYGON, 4, adfTriX, adfTriY, NULL);
    if (psField != NULL)
        printf("rewound %d ring(s) of the field\n", SHPRewindObject(hSHP, psField));
    if (psTri != NULL)
        printf("rewound %d ring(s) of the triangle\n", SHPRewindObject(hSHP, psTri));
    bOk = write_shape(hSHP, psField) == 0 && write_shape(hSHP, psTri) == 0 &&
          DBFAddField(hDBF, "AREA", DBFT_DOUBLE, 12, 2) == 0 && DBFAddField(hDBF, "OWNER", DBFT_STRING, 30, 0) == 1 &&
          DBFWriteDoubleAttribute(hDBF, 0, 0, 84.0) && DBFWriteStringAttribute(hDBF, 0, 1, "Town council") &&
          DBFWriteDoubleAttribute(hDBF, 1, 0, 40.0) && DBFWriteNULLAttribute(hDBF, 1, 1);
    SHPClose(hSHP);
    DBFClose(hDBF);
    return bOk ? 0 : fail("writing", pszLayer);
}

int main(int argc, char **argv) {
    char szPoints[4096], szParcels[4096];
    if (argc != 2) {
        fprintf(stderr, "usage: write_layer DIR\n");
        return 2;
    }
    if (strlen(argv[1]) > sizeof szPoints - 16) {
        fprintf(stderr, "write_layer: folder name too long\n");
        return 2;
    }
    sprintf(szPoints, "%s/points", argv[1]);
    sprintf(szParcels, "%s/parcels", argv[1]);
    if (write_points(szPoints) != 0 || write_parcels(szParcels) != 0)
        return 1;
    printf("wrote %s and %s\n", szPoints, szParcels);
    return 0;
}
