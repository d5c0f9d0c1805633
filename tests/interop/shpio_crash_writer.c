/*
 * Writes a layer until it is killed, as a program that crashes does:
 *
 *     shpio_crash_writer LAYER
 *
 * Feature i: an arc of 2 to 6 vertices (x = i + 0.125 k, y = -0.5 i - k)
 * and a row (ID = i, VALUE = i / 8, NAME = "row i"), shape first, row
 * second.  A line "ready" on standard output once the layer is created;
 * then it writes until killed (exit status 6 after ten million features).
 */
#include <shpio.h>

#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: shpio_crash_writer LAYER\n");
        return 2;
    }
    SHPHandle hSHP = SHPCreate(argv[1], SHPT_ARC);
    DBFHandle hDBF = DBFCreate(argv[1]);
    if (hSHP == NULL || hDBF == NULL || DBFAddField(hDBF, "ID", DBFT_INTEGER, 10, 0) != 0 ||
        DBFAddField(hDBF, "VALUE", DBFT_DOUBLE, 16, 4) != 1 || DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0) != 2) {
        fprintf(stderr, "shpio_crash_writer: %s\n", SHPIOGetLastErrorMessage());
        return 3;
    }
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < 10000000; i++) {
        double adfX[8], adfY[8];
        const int n = 2 + i % 5;
        for (int k = 0; k < n; k++) {
            adfX[k] = i + 0.125 * k;
            adfY[k] = -0.5 * i - k;
        }
        SHPObject *psShape = SHPCreateSimpleObject(SHPT_ARC, n, adfX, adfY, NULL);
        char szName[32];
        snprintf(szName, sizeof szName, "row %d", i);
        if (psShape == NULL || SHPWriteObject(hSHP, -1, psShape) != i || DBFWriteIntegerAttribute(hDBF, i, 0, i) != 1 ||
            DBFWriteDoubleAttribute(hDBF, i, 1, i / 8.0) != 1 || DBFWriteStringAttribute(hDBF, i, 2, szName) != 1) {
            fprintf(stderr, "shpio_crash_writer: %s\n", SHPIOGetLastErrorMessage());
            return 4;
        }
        SHPDestroyObject(psShape);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    return 6;
}
