/*
 * Places the camera, light and cube, and draws one frame at a time. setupScene and setupDataBuffer
 * run once before the first renderFrame; after that each frame turns the model by the time passed,
 * derives two matrices from it, writes them to the data buffer, then clears, draws and submits.
 * The model matrix, the tilting y axis and the last time belong to the caller and carry the motion
 * from frame to frame.
 */
#include "scene.h"

#include <sys/time.h>
#include <cstddef>
#include <cstring>

#include "context.h"
#include "mesh.h"

// Used as the view translation, so it moves the world 200 units away from the eye. The cube's
// corners lie about 87 units from its centre, which keeps it between the near plane at 1 and the
// far plane at 1024.
const kmVec3 initCamPos = {0.0f, 0.0f, -200.0f};
const float lightSourcePosition[4] = {5.0f, 5.0f, 10.0f, 1.0f};
// Angle per second of elapsed time: two seconds turn the model by about 0.389.
const double turnRate = 0.19444444444444445;

namespace {
constexpr double microsecondsPerSecond = 1000000.0;
// Counts the bytes in front of lightPos, so both matrices must stay ahead of it in
// VertexShaderData; a matrix placed behind it would not be handed over by renderFrame.
constexpr uint64_t matricesSize = offsetof(VertexShaderData, lightPos);
}  // namespace

// Microseconds of wall-clock time: 3 seconds and 250000 microseconds give 3250000. This clock can
// be set back, which turnModel allows for.
uint64_t getSysTime() {
    struct timeval tv;
    struct timezone tz;
    gettimeofday(&tv, &tz);
    return static_cast<uint64_t>(static_cast<int64_t>(tv.tv_sec)) * 1000000u +
           static_cast<uint64_t>(static_cast<int64_t>(tv.tv_usec));
}

void resize(GpuContext* context, double width, double height, kmMat4* projection) {
    // Starts at the bottom edge with a negative height, which flips the y axis of the image. The
    // height must not be 0, since the aspect ratio divides by it.
    context->SetViewport(nullptr, 0.0, height, width, -height, 0.0, 1.0);
    const float aspect =
        static_cast<float>(width / static_cast<double>(static_cast<float>(height)));
    kmMat4PerspectiveProjection(projection, 60.0f, aspect, 1.0f, 1024.0f);
}

void setupScene(GpuContext* context, uint32_t width, uint32_t height, kmMat4* viewMatrix,
                kmMat4* projectionMatrix, kmMat4* modelMatrix) {
    kmMat4Translation(viewMatrix, initCamPos.x, initCamPos.y, initCamPos.z);
    resize(context, static_cast<int32_t>(width), static_cast<int32_t>(height), projectionMatrix);
    kmMat4Identity(modelMatrix);
}

bool setupDataBuffer(GpuContext* context, GpuShader* vertShader, uint64_t dataSize,
                     GpuDataBuffer** dbo, uint32_t* errCode) {
    *dbo = context->CreateDataBufferObjectTags(errCode, dataSize, GPU_BUFFER_STREAM, 1, TAG_DONE);
    if (!*dbo) {
        printGpuFailure("CreateDataBufferObjectTags", *errCode);
        return false;
    }
    // Describes a VertexShaderData at offset 0, so dataSize has to cover that struct;
    // checkShaderDataSize establishes this beforehand.
    context->SetupSubBufferTags(*dbo, 0, 0, sizeof(VertexShaderData), vertShader, TAG_DONE);
    GpuBufferLock* lock = context->LockDataBuffer(errCode, *dbo, 0, 0);
    if (!lock) {
        printGpuFailure("LockDataBuffer", *errCode);
        return false;
    }
    // The light stays where it is for the whole run; frames write only the matrices.
    std::memcpy(static_cast<uint8_t*>(lock->address) + offsetof(VertexShaderData, lightPos),
                lightSourcePosition, sizeof lightSourcePosition);
    // The matrices have not been written yet at this point; renderFrame fills them before its
    // draw.
    context->UnlockBuffer(lock, 0, lock->size);
    context->BindDataBuffer(nullptr, 0, *dbo, 0);
    return true;
}

void turnModel(uint64_t now, uint64_t* lastTime, const kmVec3* xAxis, kmVec3* yAxis,
               kmMat4* modelMatrix) {
    // A clock set back would make the unsigned difference enormous; count it as no
    // time at all.
    const uint64_t elapsed = now >= *lastTime ? now - *lastTime : 0;
    const double seconds = static_cast<double>(elapsed) / microsecondsPerSecond;
    const float angle = static_cast<float>(seconds * turnRate);
    kmMat4 rotationMatrix;
    kmMat4RotationAxisAngle(&rotationMatrix, xAxis, angle);
    // The turn about xAxis goes into yAxis alone, and the model is then turned about that tilted
    // axis. As yAxis is updated in place, the tilt builds up over the frames.
    kmVec3MultiplyMat4(yAxis, yAxis, &rotationMatrix);
    kmMat4RotationAxisAngle(&rotationMatrix, yAxis, angle);
    // The new turn stands on the left, so it is applied after the turns already gathered in
    // modelMatrix.
    kmMat4Multiply(modelMatrix, &rotationMatrix, modelMatrix);
    *lastTime = now;
}

void shaderMatrices(const kmMat4* projectionMatrix, const kmMat4* viewMatrix,
                    const kmMat4* modelMatrix, kmMat4* mvpMatrix, kmMat4* normalMatrix) {
    kmMat4 modelViewMatrix;
    kmMat4Multiply(&modelViewMatrix, viewMatrix, modelMatrix);
    // Read from right to left: model, then view, then projection. The normal matrix leaves the
    // projection out, so normals end up in view space.
    kmMat4Multiply(mvpMatrix, projectionMatrix, &modelViewMatrix);
    // A product of rotations and a translation always has an inverse.
    kmMat4 inverse;
    kmMat4Inverse(&inverse, &modelViewMatrix);
    kmMat4Transpose(normalMatrix, &inverse);
}

bool renderFrame(GpuContext* context, GpuDataBuffer* dbo, GpuVertexBuffer* vbo,
                 const kmMat4* projectionMatrix, const kmMat4* viewMatrix, kmMat4* modelMatrix,
                 const kmVec3* xAxis, kmVec3* yAxis, uint64_t* lastTime, uint32_t* errCode,
                 int32_t* exitCode) {
    // Runs before the lock, so the model and *lastTime have moved on even when this frame returns
    // false.
    turnModel(getSysTime(), lastTime, xAxis, yAxis, modelMatrix);
    kmMat4 mvpMatrix;
    kmMat4 normalMatrix;
    shaderMatrices(projectionMatrix, viewMatrix, modelMatrix, &mvpMatrix, &normalMatrix);

    GpuBufferLock* lock = context->LockDataBuffer(errCode, dbo, 0, 0);
    if (!lock) {
        printGpuFailure("LockDataBuffer", *errCode);
        return false;
    }
    uint8_t* data = static_cast<uint8_t*>(lock->address);
    std::memcpy(data + offsetof(VertexShaderData, mvpMatrix), &mvpMatrix, sizeof mvpMatrix);
    std::memcpy(data + offsetof(VertexShaderData, normalMatrix), &normalMatrix,
                sizeof normalMatrix);
    // Only the matrices go to the GPU again; the light position is already there.
    context->UnlockBuffer(lock, 0, matricesSize);

    clearTarget(context);
    context->DrawIndexed(nullptr, GPU_PRIM_TRIANGLES, 0, indexCount, vbo, indexArray);
    // Submit reports failure as 0. The function still returns true then, so a caller learns of it
    // through *exitCode; false is kept for a failed lock.
    if (context->Submit(errCode) == 0) {
        printGpuFailure("Submit", *errCode);
        *exitCode = 10;
    }
    return true;
}
