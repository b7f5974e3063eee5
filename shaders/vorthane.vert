#version 450
// The cube's vertex shader: clip position from mvpMatrix, the normal in eye space
// from normalMatrix, texture coordinates passed on.

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texCoord;

// VertexShaderData: 144 bytes, laid out as the program writes it.
layout(std140, set = 0, binding = 0) uniform VertexShaderData {
    mat4 mvpMatrix;
    mat4 normalMatrix;
    vec4 lightPos;
};

layout(location = 0) out vec3 eyeNormal;
layout(location = 1) out vec2 uv;
layout(location = 2) out vec3 toLight;

void main() {
    gl_Position = mvpMatrix * vec4(position, 1.0);
    eyeNormal = (normalMatrix * vec4(normal, 0.0)).xyz;
    uv = texCoord;
    // The light is a direction in eye space: from the cube towards lightPos.xyz,
    // above, to the right of and behind the camera.
    toLight = lightPos.xyz;
}
