#version 450
// The cube's fragment shader: the picture of texture unit 0, lit by one light,
// diffuse plus a little ambient.

layout(location = 0) in vec3 eyeNormal;
layout(location = 1) in vec2 uv;
layout(location = 2) in vec3 toLight;

// Texture unit 0.
layout(set = 0, binding = 1) uniform sampler2D picture;

layout(location = 0) out vec4 colour;

const float ambient = 0.2;

void main() {
    float diffuse = max(dot(normalize(eyeNormal), normalize(toLight)), 0.0);
    vec4 texel = texture(picture, uv);
    colour = vec4(texel.rgb * (ambient + (1.0 - ambient) * diffuse), texel.a);
}
