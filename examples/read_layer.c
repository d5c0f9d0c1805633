/* read_layer LAYER - print every shape of a layer and, when the layer has
 * a .dbf table, the attributes of each feature. */
#include <shpio.h>

#include <stdio.h>

/* Borrows the shape: the caller still owns it and destroys it afterwards. Vertices are printed
   part by part, or as one run when there are no parts. */
static void print_shape(const SHPObject *psShape) {
    int iPart, iVertex;
    printf("shape %d: %s, %d part(s), %d vertices\n", psShape->nShapeId, SHPTypeName(psShape->nSHPType),
           psShape->nParts, psShape->nVertices);
    for (iPart = 0; iPart < psShape->nParts; iPart++) {
        /* A part stores only its start, so it ends where the next one begins, and the last ends at
           nVertices. With starts 0 and 5 and 10 vertices, the parts cover 0 to 4 and 5 to 9. */
        int nEnd = iPart + 1 < psShape->nParts ? psShape->panPartStart[iPart + 1] : psShape->nVertices;
        printf("  part %d (%s):", iPart, SHPPartTypeName(psShape->panPartType[iPart]));
        for (iVertex = psShape->panPartStart[iPart]; iVertex < nEnd; iVertex++)
            printf(" (%g %g)", psShape->padfX[iVertex], psShape->padfY[iVertex]);
        printf("\n");
    }
    /* A shape can have vertices but no parts, as a point does; the loop above prints none of them. */
    if (psShape->nParts == 0 && psShape->nVertices > 0) {
        printf("  ");
        for (iVertex = 0; iVertex < psShape->nVertices; iVertex++)
            printf(" (%g %g)", psShape->padfX[iVertex], psShape->padfY[iVertex]);
        printf("\n");
    }
}

/* Print record i of the table: each field as the text stored, or <null>. */
static void print_attributes(DBFHandle hDBF, int iRecord) {
    int iField;
    /* Room for a name of 11 characters and its terminator. */
    char szName[12];
    /* The table may be absent or shorter than the list of shapes; such shapes get no attribute
       lines. The null test must come first. */
    if (hDBF == NULL || iRecord >= DBFGetRecordCount(hDBF))
        return;
    for (iField = 0; iField < DBFGetFieldCount(hDBF); iField++) {
        DBFGetFieldInfo(hDBF, iField, szName, NULL, NULL);
        if (DBFIsAttributeNULL(hDBF, iRecord, iField))
            printf("  %s = <null>\n", szName);
        else
            printf("  %s = %s\n", szName, DBFReadStringAttribute(hDBF, iRecord, iField));
    }
}

int main(int argc, char **argv) {
    SHPHandle hSHP;
    DBFHandle hDBF;
    int nEntities, nType, i, nFailed = 0;
    /* SHPGetInfo fills four values in each array, X, Y, Z and M, though only X and Y are printed. */
    double adfMin[4], adfMax[4];
    if (argc != 2) {
        fprintf(stderr, "usage: read_layer LAYER\n");
        return 2;
    }
    hSHP = SHPOpen(argv[1], "rb");
    if (hSHP == NULL) {
        fprintf(stderr, "read_layer: cannot open %s\n", argv[1]);
        return 2;
    }
    hDBF = DBFOpen(argv[1], "rb"); /* NULL when the layer has no table */
    SHPGetInfo(hSHP, &nEntities, &nType, adfMin, adfMax);
    printf("%s: %s, %d record(s), bounds (%g %g) - (%g %g)\n", argv[1], SHPTypeName(nType), nEntities, adfMin[0],
           adfMin[1], adfMax[0], adfMax[1]);
    for (i = 0; i < nEntities; i++) {
        SHPObject *psShape = SHPReadObject(hSHP, i);
        /* An unreadable shape doesn't stop the run, but its attributes are skipped too. */
        if (psShape == NULL) {
            printf("shape %d: cannot be read\n", i);
            nFailed++;
            continue;
        }
        print_shape(psShape);
        SHPDestroyObject(psShape);
        /* Shape i and table record i belong together by position alone. */
        print_attributes(hDBF, i);
    }
    SHPClose(hSHP);
    DBFClose(hDBF);
    /* Status 1 means at least one shape was unreadable; 2 is kept for wrong usage or a layer that
       didn't open. */
    return nFailed ? 1 : 0;
}
