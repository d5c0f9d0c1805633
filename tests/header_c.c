/* Compiled as C99: the public header must stay valid C, and a C program
 * must be able to link against the shared library and use it. */
#include <shpio.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *pszLayer = argc > 1 ? argv[1] : "header_c_layer";
    double adfX[] = {0, 0, 1, 1, 0}, adfY[] = {0, 1, 1, 0, 0};
    SHPHandle hSHP = SHPCreate(pszLayer, SHPT_POLYGON);
    SHPObject *psShape;
    int nEntities = 0, nType = 0;
    if (hSHP == NULL)
        return 1;
    psShape = SHPCreateSimpleObject(SHPT_POLYGON, 5, adfX, adfY, NULL);
    if (psShape == NULL || SHPRewindObject(NULL, psShape) != 0 || SHPWriteObject(hSHP, -1, psShape) != 0)
        return 2;
    SHPDestroyObject(psShape);
    SHPClose(hSHP);

    hSHP = SHPOpen(pszLayer, "rb");
    if (hSHP == NULL)
        return 3;
    SHPGetInfo(hSHP, &nEntities, &nType, NULL, NULL);
    psShape = SHPReadObject(hSHP, 0);
    if (nEntities != 1 || nType != SHPT_POLYGON || psShape == NULL || psShape->nVertices != 5)
        return 4;
    if (strcmp(SHPTypeName(psShape->nSHPType), "Polygon") != 0 || strcmp(SHPPartTypeName(SHPP_RING), "Ring") != 0)
        return 5;
    SHPDestroyObject(psShape);
    SHPClose(hSHP);
    /* The shared library loaded is the one this header describes. */
    if (SHPIOVersionNumber() != SHPIO_VERSION_NUMBER || strcmp(SHPIOVersionString(), SHPIO_VERSION_STRING) != 0)
        return 6;
    puts("ok");
    return 0;
}
