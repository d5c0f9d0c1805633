/* An out-of-tree C program built against an installed shpio through
 * pkg-config: writes a one-point layer with one attribute into the folder
 * given and reads it back.  Exit 0 when everything reads back as written. */
#include <shpio.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    char szLayer[4096];
    double dfX = 4.35, dfY = 50.85;
    SHPHandle hSHP;
    DBFHandle hDBF;
    SHPObject *psShape;
    int nRecords = 0, nType = 0, bOk;
    if (argc != 2 || strlen(argv[1]) > sizeof szLayer - 16)
        return 2;
    sprintf(szLayer, "%s/cities", argv[1]);

    hSHP = SHPCreate(szLayer, SHPT_POINT);
    hDBF = DBFCreate(szLayer);
    if (hSHP == NULL || hDBF == NULL || DBFAddField(hDBF, "NAME", DBFT_STRING, 20, 0) != 0)
        return 1;
    psShape = SHPCreateSimpleObject(SHPT_POINT, 1, &dfX, &dfY, NULL);
    if (psShape == NULL || SHPWriteObject(hSHP, -1, psShape) != 0 ||
        !DBFWriteStringAttribute(hDBF, 0, 0, "Brussels"))
        return 1;
    SHPDestroyObject(psShape);
    SHPClose(hSHP);
    DBFClose(hDBF);

    hSHP = SHPOpen(szLayer, "rb");
    hDBF = DBFOpen(szLayer, "rb");
    if (hSHP == NULL || hDBF == NULL)
        return 1;
    SHPGetInfo(hSHP, &nRecords, &nType, NULL, NULL);
    psShape = SHPReadObject(hSHP, 0);
    bOk = nRecords == 1 && nType == SHPT_POINT && psShape != NULL && psShape->padfX[0] == dfX &&
          DBFGetRecordCount(hDBF) == 1 && strcmp(DBFReadStringAttribute(hDBF, 0, 0), "Brussels") == 0;
    SHPDestroyObject(psShape);
    SHPClose(hSHP);
    DBFClose(hDBF);
    printf("c consumer: %s\n", bOk ? "ok" : "FAILED");
    return bOk ? 0 : 1;
}
