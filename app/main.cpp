// Vorthane: a textured, lit cube turning in a resizable window.
//
// main owns every object for the whole run. The set-up runs in one fixed order; a
// step that fails prints its message, sets the exit code to 10 and jumps to the one
// teardown, which releases whatever exists, GPU objects first, then the back-buffer,
// then the window. The libraries stay open until the exit handler closes them.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "context.h"
#include "kazmath.h"
#include "keyboard.h"
#include "libraries.h"
#include "mesh.h"
#include "scene.h"
#include "texture.h"
#include "window.h"

int main(int argc, char** argv) {
    // The locals are declared ahead of the first goto because C++ forbids jumping forward past an
    // initialised variable into its scope. The handles start null, which is how the teardown tells
    // what was made.
    int32_t exitCode = 0;
    char programName[16] = {};
    Bool16 quit = false;
    Bool16 redraw = false;
    Bool16 resized = false;
    Bool16 verbose = false;
    Window* window = nullptr;
    GpuContext* context = nullptr;
    BitMap* backBuffer = nullptr;
    GpuShader* vertShader = nullptr;
    GpuShader* fragShader = nullptr;
    GpuShaderPipeline* shaderPipeline = nullptr;
    GpuTexture* texture = nullptr;
    GpuSampler* texSampler = nullptr;
    GpuVertexBuffer* vbo = nullptr;
    GpuDataBuffer* dbo = nullptr;
    kmVec3 yAxis = {0.0f, 1.0f, 0.0f};
    kmVec3 xAxis = {1.0f, 0.0f, 0.0f};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t errCode = 0;
    uint64_t shaderDataSize = 0;
    kmMat4 viewMatrix = {};
    kmMat4 modelMatrix = {};
    kmMat4 projectionMatrix = {};
    uint64_t lastTime = 0;
    char titleText[1024] = {};
    char* shaderLog = nullptr;
    uint32_t portMask = 0;
    IntuiMessage* message = nullptr;

    strcpy(programName, "Vorthane");
    // Registered before any library is opened: when openLibs fails, main returns 5 without passing
    // the teardown, and the exit handler still closes the libraries that did open.
    atexit(cleanup);
    // Only the first argument is looked at, and it must be exactly -v.
    if (argc > 1 && strcmp(argv[1], "-v") == 0) verbose = true;

    if (!openLibs()) {
        puts("ERROR: Couldn't open all libraries. Exiting...");
        return 5;
    }

    // The set-up chain.
    window = openProgramWindow(programName);
    if (!window) goto fail;
    context = createGpuContext(&errCode);
    if (!context) goto fail;
    // The title is composed with the context as an input, so the window is first opened with the
    // program name alone.
    composeTitleText(titleText, programName, context);
    setWindowTitles(window, titleText);
    if (!queryInnerSize(window, &width, &height)) goto fail;
    backBuffer = allocBackBuffer(window, width, height);
    if (!backBuffer) goto fail;

    // A cleared picture is copied to the window before the shaders, texture and mesh are made. The
    // targets are bound before the clear, and the clear is submitted before the copy.
    bindColourTarget(context, backBuffer);
    bindDepthTarget(context);
    clearTarget(context);
    context->Submit(&errCode);
    copyToWindow(window, backBuffer, width, height);

    shaderLog = nullptr;
    vertShader = compileShader(context, "vorthane.vert.spv", &errCode, &shaderLog, verbose);
    if (!vertShader) goto fail;
    fragShader = compileShader(context, "vorthane.frag.spv", &errCode, &shaderLog, verbose);
    if (!fragShader) goto fail;
    shaderPipeline = createShaderPipeline(context, vertShader, fragShader, &errCode);
    if (!shaderPipeline) goto fail;
    // Fills in shaderDataSize, which setupDataBuffer needs further down.
    if (!checkShaderDataSize(context, vertShader, &shaderDataSize)) goto fail;
    setRenderState(context, shaderPipeline);

    setupScene(context, width, height, &viewMatrix, &projectionMatrix, &modelMatrix);

    texture = loadTexture(context, "texture.jpg");
    if (!texture) goto fail;
    if (!setupSampler(context, texture, &texSampler, &errCode)) goto fail;

    if (!buildMesh(context, &vbo, &errCode)) goto fail;
    if (!setupDataBuffer(context, vertShader, shaderDataSize, &dbo, &errCode)) goto fail;

    // The main loop: every pass draws a frame; the only wait is for the display.
    lastTime = getSysTime();
    redraw = true;
    // signalBit is a bit number, not a mask: 5, for example, gives 32.
    portMask = 1u << window->UserPort->signalBit;
    for (;;) {
        if (redraw) {
            if (!renderFrame(context, dbo, vbo, &projectionMatrix, &viewMatrix, &modelMatrix,
                             &xAxis, &yAxis, &lastTime, &errCode, &exitCode)) {
                goto fail;
            }
            presentFrame(window, backBuffer, &width, &height);
            redraw = true;
        }

        // Clears the port's signal and tests its former state without waiting. The clearing must
        // come before the port is emptied: a message that arrives during the inner loop then sets
        // the signal again and is not left unnoticed.
        if (IExec->SetSignal(0, portMask) & portMask) {
            // One signal can stand for several messages, so the port is read until it is empty.
            // ReplyMsg gives the message back to its sender, so everything needed from it is taken
            // before that call.
            while ((message = static_cast<IntuiMessage*>(IExec->GetMsg(window->UserPort)))) {
                switch (message->Class) {
                    case IDCMP_NEWSIZE: resized = true; break;
                    case IDCMP_REFRESHWINDOW: redraw = true; break;
                    case IDCMP_CLOSEWINDOW: quit = true; break;
                    case IDCMP_RAWKEY: handleRawKeyMessage(message, &quit, &viewMatrix); break;
                    default: break;
                }
                IExec->ReplyMsg(message);
            }
            // Several size messages in one batch lead to a single reaction. backBuffer goes by
            // address, so whatever bitmap the pointer holds afterwards is the one that later
            // frames show and the teardown frees.
            if (resized) {
                if (!reactToNewSize(window, context, &backBuffer, &width, &height,
                                    &projectionMatrix)) {
                    goto fail;
                }
                resized = false;
                redraw = true;
            }
        }

        // Tested last, so after a close request the remaining messages are still answered and a
        // pending resize is still handled.
        if (quit) break;
    }
    goto teardown;

// Reached only by goto. The normal end jumps past it and keeps the value in exitCode, while a
// failure overwrites it with 10, even if renderFrame had stored another.
fail:
    exitCode = 10;

teardown:
    // The GPU objects are made only once the context exists, so a handle that is not null implies
    // a usable context and these blocks need not test it.
    if (dbo) {
        context->DestroyDataBuffer(dbo);
        dbo = nullptr;
    }
    if (vbo) {
        context->DestroyVertexBuffer(vbo);
        vbo = nullptr;
    }
    // Detaches the texture and sampler from unit 0 before either is destroyed.
    if (texture || texSampler) context->BindTexture(nullptr, 0, nullptr, nullptr);
    if (texture) {
        context->DestroyTexture(texture);
        texture = nullptr;
    }
    if (texSampler) {
        context->DestroySampler(texSampler);
        texSampler = nullptr;
    }
    if (shaderPipeline) {
        context->DestroyShaderPipeline(shaderPipeline);
        shaderPipeline = nullptr;
    }
    if (fragShader) {
        context->DestroyShader(fragShader);
        fragShader = nullptr;
    }
    if (vertShader) {
        context->DestroyShader(vertShader);
        vertShader = nullptr;
    }
    // The back-buffer must outlive the context that draws into it: a context that ends may still
    // hand its last frame's memory over to the bitmap.
    if (context) {
        context->Destroy();
        context = nullptr;
    }
    if (backBuffer) {
        IGraphics->FreeBitMap(backBuffer);
        backBuffer = nullptr;
    }
    if (window) {
        IIntuition->CloseWindow(window);
        window = nullptr;
    }
    return exitCode;
}
