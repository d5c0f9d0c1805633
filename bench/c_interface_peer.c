/*
 * The C interface beside the Python package (bench/python_bench.py): the same
 * work the package's array paths do, through shpio.h directly, timed from
 * inside (process start not included).  Prints "seconds checksum".
 *
 *   c_interface_peer read-shapes LAYER      every vertex of every record, in batches
 *   c_interface_peer read-table LAYER       every value: numbers as numbers, texts as texts
 *   c_interface_peer write-points BASE N    N points with the benchmark's three fields
 */
#define _POSIX_C_SOURCE 200809L
#include <shpio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Monotonic seconds as a double, for differences only. */
static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Returns 1 so that callers can pass it straight on as the exit status. */
static int fail(const char *what) {
    fprintf(stderr, "c_interface_peer: %s: %s\n", what, SHPIOGetLastErrorMessage());
    return 1;
}

static int read_shapes(const char *layer) {
    double t0 = now();
    SHPHandle h = SHPOpen(layer, "rb");
    if (h == NULL)
        return fail(layer);
    SHPReader reader = SHPCreateReader(h);
    SHPBatch batch;
    /* Starts empty; the same batch is then handed to every read and freed once after the loop. */
    memset(&batch, 0, sizeof batch);
    double sum = 0;
    int count = 0;
    SHPGetInfo(h, &count, NULL, NULL, NULL);
    /* Steps by whole batches: 10000 records are read from 0, 4096 and 8192, the last call asking
       for 4096 with 1808 left. */
    for (int first = 0; first < count; first += 4096) {
        int n = SHPReadBatch(reader, first, 4096, SHPIO_BATCH_TYPE_ZM | SHPIO_BATCH_BOUNDS, &batch);
        if (n < 0)
            return fail("batch");
        /* nVertices covers the whole batch, so the sum runs straight through without looking at
           record boundaries. */
        for (int64_t v = 0; v < batch.nVertices; v++)
            sum += batch.padfX[v] + batch.padfY[v];
    }
    SHPFreeBatch(&batch);
    SHPDestroyReader(reader);
    SHPClose(h);
    /* The clock is read after the cleanup, so closing is part of the time. Seventeen digits print
       the double exactly enough to be compared between programs. */
    printf("%.6f %.17g\n", now() - t0, sum);
    return 0;
}

static int read_table(const char *layer) {
    double t0 = now();
    DBFHandle h = DBFOpen(layer, "rb");
    if (h == NULL)
        return fail(layer);
    int records = DBFGetRecordCount(h), fields = DBFGetFieldCount(h);
    /* Types are looked up once per field rather than per value. A table without fields still asks
       for one element, since malloc(0) may return NULL. */
    DBFFieldType *types = malloc(sizeof(DBFFieldType) * (size_t)(fields ? fields : 1));
    for (int f = 0; f < fields; f++)
        types[f] = DBFGetFieldInfo(h, f, NULL, NULL, NULL);
    double sum = 0;
    for (int r = 0; r < records; r++) {
        for (int f = 0; f < fields; f++) {
            /* Types other than integer and double are read as text and add their length: a row of
               7, 0.5 and "n0_2" adds 11.5. */
            if (types[f] == DBFT_INTEGER)
                sum += DBFReadIntegerAttribute(h, r, f);
            else if (types[f] == DBFT_DOUBLE)
                sum += DBFReadDoubleAttribute(h, r, f);
            else
                sum += (double)strlen(DBFReadStringAttribute(h, r, f));
        }
    }
    free(types);
    DBFClose(h);
    printf("%.6f %.17g\n", now() - t0, sum);
    return 0;
}

static int write_points(const char *base, long n) {
    double t0 = now();
    SHPHandle shp = SHPCreate(base, SHPT_POINT);
    DBFHandle dbf = DBFCreate(base);
    if (shp == NULL || dbf == NULL)
        return fail(base);
    /* The order matters: the writes below address these fields as 0, 1 and 2. */
    DBFAddField(dbf, "ID", DBFT_INTEGER, 10, 0);
    DBFAddField(dbf, "VALUE", DBFT_DOUBLE, 16, 4);
    DBFAddField(dbf, "NAME", DBFT_STRING, 24, 0);
    char name[32];
    /* Repeats the formulas of bench_common.h, which must change together with these: record 1 gets
       x 1.623456789, ID 7919, VALUE 32 / 64 - 1000 = -999.5 and NAME "n1_2". */
    for (long i = 0; i < n; i++) {
        double x = (double)(i % 1000) * 1.5 + 0.123456789, y = (double)(i / 1000) * 1.5 + 0.987654321;
        /* Shape number -1 appends, so shape i and table record i stay paired. */
        SHPObject *o = SHPCreateSimpleObject(SHPT_POINT, 1, &x, &y, NULL);
        if (o == NULL || SHPWriteObject(shp, -1, o) < 0)
            return fail("write");
        SHPDestroyObject(o);
        snprintf(name, sizeof name, "n%ld_2", i);
        /* The record number is cast to int, so N has to fit one. */
        if (!DBFWriteIntegerAttribute(dbf, (int)i, 0, (int)((i * 7919) % 1000000000)) ||
            !DBFWriteDoubleAttribute(dbf, (int)i, 1, (double)((i * 31 + 1) % 100000000) / 64.0 - 1000.0) ||
            !DBFWriteStringAttribute(dbf, (int)i, 2, name))
            return fail("record");
    }
    /* Closing is inside the timed part, so that what is written only at close counts, and a
       failure there fails the run. */
    if (!SHPCloseChecked(shp) || !DBFCloseChecked(dbf))
        return fail("close");
    /* Nothing is read back, so a fixed 0 fills the checksum column. */
    printf("%.6f 0\n", now() - t0);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "read-shapes") == 0)
        return read_shapes(argv[2]);
    if (argc == 3 && strcmp(argv[1], "read-table") == 0)
        return read_table(argv[2]);
    /* atol gives 0 for text that is not a number, which writes a layer without records. */
    if (argc == 4 && strcmp(argv[1], "write-points") == 0)
        return write_points(argv[2], atol(argv[3]));
    fprintf(stderr, "usage: c_interface_peer read-shapes LAYER | read-table LAYER | write-points BASE N\n");
    return 2;
}
