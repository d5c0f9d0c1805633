/* query_box LAYER XMIN YMIN XMAX YMAX [exact] - the features of a layer
 * whose extent meets a box (with "exact", whose geometry does), found
 * through the layer's spatial index: LAYER.rtx when it is there and still
 * matches the layer (`shpio index LAYER` writes it), otherwise made in
 * memory in one pass over the record headers.  Prints each feature's
 * record number, type and first attribute. */
#include <shpio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fail(const char *pszWhat) {
    fprintf(stderr, "query_box: %s: %s\n", pszWhat, SHPIOGetLastErrorMessage());
    return 1;
}

int main(int argc, char **argv) {
    SHPHandle hSHP;
    DBFHandle hDBF;
    SHPSpatialIndex *psIndex;
    double adfMin[2], adfMax[2];
    int *panFound, nFound = 0, i, bExact, nShown = 0;

    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: query_box LAYER XMIN YMIN XMAX YMAX [exact]\n");
        return 2;
    }
    adfMin[0] = atof(argv[2]);
    adfMin[1] = atof(argv[3]);
    adfMax[0] = atof(argv[4]);
    adfMax[1] = atof(argv[5]);
    bExact = argc == 7 && strcmp(argv[6], "exact") == 0;

    hSHP = SHPOpen(argv[1], "rb");
    if (hSHP == NULL)
        return fail(argv[1]);
    psIndex = SHPOpenSpatialIndex(hSHP, argv[1]);
    if (psIndex == NULL) {
        SHPClose(hSHP);
        return fail("spatial index");
    }
    if (SHPGetSpatialIndexNote(psIndex)[0] != '\0')
        fprintf(stderr, "query_box: %s\n", SHPGetSpatialIndexNote(psIndex));
    panFound = SHPSearchSpatialIndex(psIndex, adfMin, adfMax, &nFound);
    if (panFound == NULL) {
        SHPDestroySpatialIndex(psIndex);
        SHPClose(hSHP);
        return fail("search");
    }
    hDBF = DBFOpen(argv[1], "rb"); /* may be NULL: a layer without a table */

    /* The record numbers come in ascending order: the shapes and the table
     * are read front to back. */
    for (i = 0; i < nFound; i++) {
        SHPObject *psShape = SHPReadObject(hSHP, panFound[i]);
        if (psShape == NULL) {
            fprintf(stderr, "query_box: record %d: %s\n", panFound[i], SHPIOGetLastErrorMessage());
            continue;
        }
        if (!bExact || SHPObjectIntersectsBox(psShape, adfMin, adfMax) == 1) {
            printf("%d: %s", panFound[i], SHPTypeName(psShape->nSHPType));
            if (hDBF != NULL && DBFGetFieldCount(hDBF) > 0 && panFound[i] < DBFGetRecordCount(hDBF))
                printf(", %s", DBFReadStringAttribute(hDBF, panFound[i], 0));
            printf("\n");
            nShown++;
        }
        SHPDestroyObject(psShape);
    }
    SHPGetInfo(hSHP, &i, NULL, NULL, NULL);
    printf("%d of %d records in the box\n", nShown, i);

    free(panFound);
    DBFClose(hDBF);
    SHPDestroySpatialIndex(psIndex);
    SHPClose(hSHP);
    return 0;
}
