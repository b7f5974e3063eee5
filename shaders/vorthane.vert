#version 450
// The cube's vertex shader: clip position from mvpMatrix, and the light on the vertex:
// diffuse from the normal in eye space (normalMatrix) towards the light, plus a little
// ambient. Every face of the cube is flat, so its four vertices are lit alike and the
// fragments take the light of one of them as it is; texture coordinates passed on.

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texCoord;

// VertexShaderData: 144 bytes, laid out as the program writes it.
layout(std140, set = 0, binding = 0) uniform VertexShaderData {
    mat4 mvpMatrix;
    mat4 normalMatrix;
    vec4 lightPos;
};

layout(location = 0) out vec2 uv;
layout(location = 1) flat out float light;

const float ambient = 0.2;

void main() {
    gl_Position = mvpMatrix * vec4(position, 1.0);
    vec3 eyeNormal = (normalMatrix * vec4(normal, 0.0)).xyz;
    // The light is a direction in eye space: from the cube towards lightPos.xyz,
    // above, to the right of and behind the camera.
    float diffuse = max(dot(normalize(eyeNormal), normalize(lightPos.xyz)), 0.0);
    light = ambient + (1.0 - ambient) * diffuse;
    uv = texCoord;
}
